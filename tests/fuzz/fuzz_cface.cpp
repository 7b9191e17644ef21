// libFuzzer target for the flat C interface. The input bytes pick one of the nine families,
// its create parameters and a run of operations with their arguments; every call is then
// held to the interface's contract, not only to "no crash":
//  - a status is 0 or -1, and the per-thread message is empty after 0 and a non-empty,
//    valid UTF-8 text after -1 (a create reports through NULL the same way);
//  - a NULL handle gives the family's own message, a NULL pointer the family's pointer text;
//  - a failed call leaves the handle's later results unchanged, bit for bit (single
//    evaluations at a probe set, and for RBF its count and weights);
//  - a failed eval does not write *out_value; the caller's input arrays are never written,
//    and eval_many writes nothing past len;
//  - eval_many equals eval point by point, bit for bit (any NaN matching any NaN), except
//    where the family allows rounding differences in its batch paths (RBF's Gaussian
//    kernel, Chebyshev's Clenshaw mapping); there it must still succeed and fail alike;
//  - in-place evaluation (out_ptr == x_ptr), which every family allows, equals a separate
//    output bit for bit; refitting the same data reproduces the same results;
//  - derivative batches equal single derivatives bit for bit (in place too), order 0 is
//    eval, and integrate(b, a) is exactly -integrate(a, b), integrate(a, a) is 0.
//
// Counts handed to the library never exceed the buffer behind the pointer, with one kind of
// exception: counts past PTRDIFF_MAX / sizeof(double), which describe no array at all and
// must be refused before anything is allocated or read. So anything AddressSanitizer
// reports is the library's fault, never this harness's.
//
// Input layout (tests/fuzz/make_corpus.py writes it; keep the two in step):
//   family byte, create parameters, then up to kMaxOps operations: op byte, flags byte,
//   operation arguments. Bytes past the end read as 0.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pelumbra.h"

namespace {

// Upper bound on the operations run from one input, so bytes left after the 48th are ignored. A
// mutating operation on a live handle costs at least one snapshot, often two, so this also bounds
// the time per input.
constexpr int kMaxOps = 48;
// The longest array header yields 64 + 255 * 4 + 3 = 1087 elements, so in practice this cap cuts
// only a preferred length, such as a Chebyshev node count of 2104 or 2^60.
constexpr std::size_t kMaxFitPoints = 1100;
constexpr std::size_t kMaxRbfPoints = 160;  // O(n^3) solve per fit
constexpr std::size_t kMaxEvalPoints = 1100;

// Prints one line and aborts, which libFuzzer records as a crash together with the input that
// caused it. The format attribute makes the compiler check each REQUIRE's arguments against its
// format string.
[[noreturn]] __attribute__((format(printf, 1, 2))) void violated(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("contract violated: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::abort();
}

// Stays active whatever NDEBUG says, unlike assert. The do/while wrapper makes it a single
// statement, and the message arguments are evaluated only once the condition has failed, so they
// may be costly but must not have side effects the check relies on.
#define REQUIRE(cond, ...)         \
    do {                           \
        if (!(cond)) {             \
            violated(__VA_ARGS__); \
        }                          \
    } while (0)

// Comparing as integers lets a NaN equal itself and tells -0.0 from 0.0; operator== on doubles
// does neither.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Bit-identical, except that any NaN matches any NaN (their payloads carry no promise
// between the single and the batch paths).
bool same_value(double a, double b) {
    // Zeros still differ by sign here: 0.0 against -0.0 is a mismatch, since only NaNs are exempt
    // from the bit comparison.
    return (std::isnan(a) && std::isnan(b)) || bits(a) == bits(b);
}

// ---- reading the input ----------------------------------------------------------------

constexpr std::size_t kHugeCounts[8] = {
    (std::size_t{1} << 60),  // the first count past PTRDIFF_MAX / 8
    (std::size_t{1} << 61),
    (std::size_t{1} << 62),
    (std::size_t{1} << 63),
    (std::size_t{1} << 63) + 1,
    std::numeric_limits<std::size_t>::max() - 1,
    std::numeric_limits<std::size_t>::max(),
    (std::size_t{1} << 60) + 7,
};

// Indexed by the low five bits of a value byte, so it must keep exactly 32 entries. Reordering
// them changes what already stored inputs mean.
const double kSpecials[32] = {
    0.0,
    -0.0,
    std::numeric_limits<double>::quiet_NaN(),
    -std::numeric_limits<double>::quiet_NaN(),
    std::bit_cast<double>(std::uint64_t{0x7ff4000000000001}),  // a signalling NaN
    std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(),
    std::numeric_limits<double>::denorm_min(),
    -std::numeric_limits<double>::denorm_min(),
    std::bit_cast<double>(std::uint64_t{0x000fffffffffffff}),  // the largest subnormal
    std::numeric_limits<double>::min(),
    -std::numeric_limits<double>::min(),
    std::numeric_limits<double>::max(),
    -std::numeric_limits<double>::max(),
    std::numeric_limits<double>::epsilon(),
    1.0 + std::numeric_limits<double>::epsilon(),
    1.0 - std::numeric_limits<double>::epsilon() / 2,
    1e300,
    -1e300,
    1e-300,
    1e154,
    1e-154,
    0.1,
    1.0 / 3.0,
    3.141592653589793,
    9007199254740992.0,  // 2^53
    9007199254740994.0,
    1e16,
    1e-8,
    -1e-8,
    1e308,
    4.9e-322,
};

// A forward-only cursor over the input, which it does not own. Each draw starts where the previous
// one ended, so the order of calls in the operations is itself the input format: adding, dropping
// or swapping a draw shifts everything after it.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    // Checked only between operations. One that starts on the last byte still runs to its end on
    // zeros.
    bool more() const { return at_ < size_; }

    // Never fails, so callers need no end check. On exhausted input value() gives 0 - 32 = -32,
    // count(len) gives len, and array() takes the preferred length, or is empty when there is
    // none.
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

    // One double. The classes favour values that reach the interesting paths: small
    // integers and grid fractions, IEEE specials, raw bit patterns, and repeats or next
    // neighbours of the previous value (repeated x, nearly repeated x).
    double value() {
        // The top three bits pick the class and the low five are its parameter; some classes draw
        // further bytes.
        const std::uint8_t b = byte();
        const int low = b & 31;
        double v = 0.0;
        switch (b >> 5) {
            case 0:
            // Classes 0 and 1 together use six bits: byte 0 gives -32, byte 32 gives 0 and byte 63
            // gives 31.
            case 1: v = static_cast<double>((b & 63) - 32); break;
            // Multiples of 1/8 from -2 (low 0) to 1.875 (low 31), all exactly representable.
            case 2: v = static_cast<double>(low - 16) * 0.125; break;
            case 3: v = kSpecials[low]; break;
            case 4: {
                std::uint64_t raw = 0;
                for (int i = 0; i < 8; ++i) {
                    // Assembled lowest byte first by shifting, so an input means the same double
                    // on a host of either byte order.
                    raw |= std::uint64_t{byte()} << (8 * i);
                }
                v = std::bit_cast<double>(raw);
                break;
            }
            case 5: v = last_; break;
            case 6:
                if (low < 16) {
                    v = last_;
                    // Bits 0 to 2 give one to eight steps and bit 3 the direction: low 0 is one
                    // representable double up, low 15 is eight down. A NaN in last_ stays NaN.
                    for (int i = 0; i <= (low & 7); ++i) {
                        v = std::nextafter(v, (low & 8) ? -INFINITY : INFINITY);
                    }
                } else {
                    // Here low is 16 to 31, so the offset runs from -8 to 7, and low 24 repeats
                    // the previous value. When last_ is very large the offset may be lost to
                    // rounding, which also gives a repeat.
                    v = last_ + static_cast<double>(low - 24);
                }
                break;
            default:
                // A signed byte scaled by a power of two between 2^-16 and 2^15. For example low
                // 18 and a second byte of 3 give 3 * 4 = 12.
                v = static_cast<double>(static_cast<std::int8_t>(byte())) *
                    std::ldexp(1.0, low - 16);
                break;
        }
        // Kept for the reader's whole life, not per array, so an eval can draw a repeat or near
        // neighbour of a value from the preceding fit.
        last_ = v;
        return v;
    }

    // An array. With a preferred length (the length of the x array for y, the node count
    // for Chebyshev values) three headers in four take it.
    std::vector<double> array(std::optional<std::size_t> preferred, std::size_t cap) {
        // Headers below 0xC0 take the preferred length if there is one, otherwise their low six
        // bits. 0xC0 to 0xEF always give 0 to 47, which makes lengths that disagree. From 0xF0 a
        // second byte gives a long array: 0xF1 followed by 10 is 64 + 40 + 1 = 105.
        const std::uint8_t h = byte();
        std::size_t len = 0;
        if (preferred && h < 0xC0) {
            len = *preferred;
        } else if (h >= 0xF0) {
            len = 64 + std::size_t{byte()} * 4 + (h & 3);
        } else {
            len = h & 63;
        }
        // Must come before the allocation: a preferred length can be a Chebyshev node count near
        // the top of size_t.
        len = std::min(len, cap);
        std::vector<double> out(len);
        const int mode = byte() & 3;
        switch (mode) {
            case 0:
                for (double& v : out) {
                    v = value();
                }
                break;
            case 1:
            case 2: {
                // A uniform grid (the fast paths of several families); in mode 2 with a few
                // points overwritten, so that it only nearly is one.
                const bool overwrite = mode == 2;
                const double start = value();
                const double step = value();
                for (std::size_t i = 0; i < len; ++i) {
                    // Each point is computed from its index rather than by adding step repeatedly,
                    // so rounding does not pile up along the grid.
                    out[i] = start + static_cast<double>(i) * step;
                }
                // The length test also protects the modulo below, which would divide by zero on an
                // empty array.
                if (len != 0 && overwrite) {
                    const int changes = 1 + (byte() & 3);
                    for (int k = 0; k < changes; ++k) {
                        // The index is one byte, so only the first 256 elements can be
                        // overwritten. The same index may come up twice, and then the later value
                        // stays.
                        const std::size_t i = byte() % len;
                        out[i] = value();
                    }
                }
                break;
            }
            default:
                for (double& v : out) {
                    v = value();
                }
                // NaNs are ordered after every number. A plain a < b would not be a strict weak
                // ordering with NaNs present, and std::sort requires one. Repeated values stay, so
                // sorted input may still hold ties.
                std::sort(out.begin(), out.end(), [](double a, double b) {
                    if (std::isnan(a)) {
                        return false;
                    }
                    return std::isnan(b) || a < b;
                });
                break;
        }
        return out;
    }

    // A count for a buffer of len elements: mostly len itself, sometimes 0 or fewer, and
    // sometimes a count no array can have (which the library must refuse before reading).
    std::size_t count(std::size_t len) {
        // Thirteen of the sixteen nibbles return len; 12, 13 and 14 choose the odd counts.
        const std::uint8_t c = byte() & 15;
        if (c == 12) {
            return 0;
        }
        if (c == 13) {
            // The + 1 makes len itself possible and keeps the divisor nonzero for an empty buffer.
            // With len 10 a byte of 25 gives 25 % 11 = 3.
            return byte() % (len + 1);
        }
        if (c == 14) {
            return kHugeCounts[byte() & 7];
        }
        return len;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    // Never exceeds size_, since only byte() moves it and it stops at the end.
    std::size_t at_ = 0;
    double last_ = 0.0;
};

// ---- the last error -------------------------------------------------------------------

bool valid_utf8(const std::string& s) {
    // Walks from lead byte to lead byte, with extra as the number of continuation bytes the lead
    // announces. A stray continuation byte, 0x80 to 0xBF, matches no lead pattern and ends in the
    // final else.
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t extra = 0;
        if (c < 0x80) {
            extra = 0;
        } else if ((c & 0xE0) == 0xC0 && c >= 0xC2) {
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
        } else if ((c & 0xF8) == 0xF0 && c <= 0xF4) {
            extra = 3;
        } else {
            return false;
        }
        // i is below s.size() here, so the subtraction cannot wrap. For a string whose last byte
        // is 0xC3, extra is 1 and nothing remains, so it is rejected before the loop would index
        // past the end.
        if (extra > s.size() - 1 - i) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += extra + 1;
    }
    return true;
}

using Reader_fn = int (*)(char*, size_t);
// All ten names are expected to read the same message. torture_reader picks one by sel % 10, so
// that modulus and this length change together.
constexpr Reader_fn kReaders[10] = {
    pelumbra_last_error,         pelumbra_chebyshev_last_error, pelumbra_cubic_spline_last_error,
    pelumbra_hermite_last_error, pelumbra_lagrange_last_error,  pelumbra_least_squares_last_error,
    pelumbra_linear_last_error,  pelumbra_newton_last_error,    pelumbra_quadratic_last_error,
    pelumbra_rbf_last_error,
};

// The calling thread's message, read the documented way: ask for the size, then read into a
// buffer of exactly that size (so a write past it is caught).
std::string last_error() {
    // The size counts the terminator, so an empty message gives 1 and anything below 1 breaks the
    // convention.
    const int need = pelumbra_last_error(nullptr, 0);
    REQUIRE(need >= 1, "last_error(NULL, 0) returned %d", need);
    std::unique_ptr<char[]> buf(new char[static_cast<std::size_t>(need)]);
    // Filled with a visible byte so that the terminator checked below must have been written by
    // the reader, not left over in fresh memory.
    std::memset(buf.get(), 'Z', static_cast<std::size_t>(need));
    const int again = pelumbra_last_error(buf.get(), static_cast<std::size_t>(need));
    REQUIRE(again == need, "reading changed the size from %d to %d", need, again);
    // Must precede the strlen below, which would run off the end of an unterminated buffer.
    REQUIRE(buf[static_cast<std::size_t>(need - 1)] == '\0', "message not NUL-terminated");
    REQUIRE(std::strlen(buf.get()) == static_cast<std::size_t>(need - 1),
            "message holds a NUL byte or a wrong size (%zu vs %d)", std::strlen(buf.get()),
            need - 1);
    return std::string(buf.get(), static_cast<std::size_t>(need - 1));
}

// PELUMBRA_FUZZ_TRACE=1 prints every checked call: how a crashing input or a new seed is
// read.
const bool trace = std::getenv("PELUMBRA_FUZZ_TRACE") != nullptr;

// The status convention of every int function.
std::string settle(int rc, const char* call) {
    // Has to run straight after the call it judges, because the message belongs to the thread and
    // the next library call may replace it. The text is returned so callers can compare it after
    // making further calls.
    REQUIRE(rc == 0 || rc == -1, "%s returned %d", call, rc);
    std::string message = last_error();
    if (trace) {
        std::fprintf(stderr, "  %s -> %d %s\n", call, rc, message.c_str());
    }
    if (rc == 0) {
        // Since messages persist until replaced, this is also what catches a successful call that
        // forgets to clear an earlier failure's text.
        REQUIRE(message.empty(), "%s succeeded but left the message '%s'", call, message.c_str());
    } else {
        REQUIRE(!message.empty(), "%s failed without a message", call);
        REQUIRE(valid_utf8(message), "%s left a message that is not UTF-8", call);
    }
    return message;
}

void expect_message(const std::string& got, const char* want, const char* call) {
    // The whole text must match, so rewording an error in the library means changing the literals
    // here and in kApis.
    REQUIRE(got == want, "%s: message '%s', expected '%s'", call, got.c_str(), want);
}

// Truncating reads through any of the ten names: a prefix, always NUL-terminated, and the
// full size returned whatever the buffer.
void torture_reader(Reader& in) {
    // The message left by whatever ran before is the test data: often empty (need is 1), otherwise
    // the text of the last failure.
    const std::string full = last_error();
    const std::size_t need = full.size() + 1;
    const std::uint8_t sel = in.byte();
    const Reader_fn read = kReaders[sel % 10];
    // With the top bit set the buffer has 0 to 7 bytes to spare; without it the length falls
    // between 0 and need. For the message "abc", need is 4: sel 0x02 gives 2 bytes, so "a" and a
    // terminator are expected, and sel 0x84 gives 4 + 4 = 8.
    const std::size_t buf_len = (sel & 0x80) ? need + (sel & 7) : (sel & 0x7F) % (need + 1);
    std::unique_ptr<char[]> buf(new char[std::max<std::size_t>(buf_len, 1)]);
    std::memset(buf.get(), 'Z', std::max<std::size_t>(buf_len, 1));
    // A null pointer is passed only together with length 0; every other length has a real buffer
    // behind it.
    const int got = read(buf_len == 0 && (sel & 0x40) ? nullptr : buf.get(), buf_len);
    REQUIRE(got == static_cast<int>(need), "reader %u returned %d for a message of %zu bytes",
            sel % 10u, got, full.size());
    if (buf_len != 0) {
        const std::size_t copied = std::min(buf_len - 1, full.size());
        REQUIRE(std::memcmp(buf.get(), full.data(), copied) == 0, "truncated read is not a prefix");
        REQUIRE(buf[copied] == '\0', "truncated read not NUL-terminated");
        // The filler beyond the terminator must survive, so a reader that pads or clears the rest
        // of the buffer is reported as well.
        for (std::size_t i = copied + 1; i < buf_len; ++i) {
            REQUIRE(buf[i] == 'Z', "reader wrote past the copied text");
        }
    }
    REQUIRE(last_error() == full, "reading changed the message");
}

// ---- the families ----------------------------------------------------------------------

enum class Shape { xy, xydy, y_only };

// One set of create arguments for all families; each create function reads only its own fields.
// The session keeps them afterwards, because later checks depend on n_points, the Chebyshev
// interval, use_clenshaw and kernel.
struct Params {
    std::size_t n_points = 0;
    double x_min = 0.0;
    double x_max = 0.0;
    bool use_clenshaw = false;
    std::uint32_t kernel = 0;
    double epsilon = 1.0;
    std::size_t degree = 0;
};

using Handle = void*;

// One row per family, so Session can drive them all through the same code. Exactly one of fit_xy,
// fit_xydy and fit_y is non-null, and shape says which; calling by any other shape jumps through a
// null pointer.
struct Api {
    const char* name;
    const char* handle_null;
    const char* fit_pointer_null;
    const char* many_pointer_null;
    Shape shape;
    std::size_t max_fit_points;
    Handle (*create)(const Params&);
    void (*destroy)(Handle);
    int (*fit_xy)(Handle, const double*, size_t, const double*, size_t);
    int (*fit_xydy)(Handle, const double*, size_t, const double*, size_t, const double*, size_t);
    int (*fit_y)(Handle, const double*, size_t);
    int (*eval)(Handle, double, double*);
    int (*eval_many)(Handle, const double*, size_t, double*);
};

// The void pointer carries no type, so T must be the family the handle was created by. A null
// handle stays null through the cast, which the null-handle checks need.
template <class T>
T* as(Handle h) {
    return static_cast<T*>(h);
}

// For families whose fit takes x and y and whose create takes nothing. The initialisers are
// positional and must follow the order of Api's members. The lambdas capture nothing, so they
// convert to plain function pointers.
#define PELUMBRA_XY_API(fam, null_text, fit_null_text, max_points)                         \
    Api {                                                                                  \
        #fam, null_text, fit_null_text, "x_ptr and out_ptr must be non-null", Shape::xy,   \
            max_points, [](const Params&) -> Handle { return pelumbra_##fam##_create(); }, \
            [](Handle h) { pelumbra_##fam##_destroy(as<pelumbra_##fam>(h)); },             \
            [](Handle h, const double* x, size_t xl, const double* y, size_t yl) {         \
                return pelumbra_##fam##_fit(as<pelumbra_##fam>(h), x, xl, y, yl);          \
            },                                                                             \
            nullptr, nullptr,                                                              \
            [](Handle h, double x, double* out) {                                          \
                return pelumbra_##fam##_eval(as<pelumbra_##fam>(h), x, out);               \
            },                                                                             \
            [](Handle h, const double* x, size_t len, double* out) {                       \
                return pelumbra_##fam##_eval_many(as<pelumbra_##fam>(h), x, len, out);     \
            },                                                                             \
    }

// The values index both kApis and kCalculus, so the three lists must keep one order. family_count
// has to stay last: it sizes the tables and is the modulus for the input's first byte, so byte 10
// selects 10 % 9 = 1, newton. Inserting a family changes what stored inputs select.
enum Family : int {
    linear,
    newton,
    lagrange,
    hermite,
    quadratic,
    cubic_spline,
    chebyshev,
    least_squares,
    rbf,
    family_count
};

// The texts are compared verbatim and differ between families: Chebyshev uses one pointer message
// for both fit and eval_many, while least squares and RBF have separate ones. Copy a new row's
// texts from that family's own behaviour, not from its neighbour.
const Api kApis[family_count] = {
    PELUMBRA_XY_API(linear, "linear handle is null", "x_ptr and y_ptr must be non-null",
                    kMaxFitPoints),
    PELUMBRA_XY_API(newton, "newton handle is null", "x_ptr and y_ptr must be non-null",
                    kMaxFitPoints),
    PELUMBRA_XY_API(lagrange, "lagrange handle is null", "x_ptr and y_ptr must be non-null",
                    kMaxFitPoints),
    Api{
        "hermite",
        "hermite handle is null",
        "x_ptr, y_ptr, and dy_ptr must be non-null",
        "x_ptr and out_ptr must be non-null",
        Shape::xydy,
        kMaxFitPoints,
        [](const Params&) -> Handle { return pelumbra_hermite_create(); },
        [](Handle h) { pelumbra_hermite_destroy(as<pelumbra_hermite>(h)); },
        nullptr,
        [](Handle h, const double* x, size_t xl, const double* y, size_t yl, const double* dy,
           size_t dyl) {
            return pelumbra_hermite_fit(as<pelumbra_hermite>(h), x, xl, y, yl, dy, dyl);
        },
        nullptr,
        [](Handle h, double x, double* out) {
            return pelumbra_hermite_eval(as<pelumbra_hermite>(h), x, out);
        },
        [](Handle h, const double* x, size_t len, double* out) {
            return pelumbra_hermite_eval_many(as<pelumbra_hermite>(h), x, len, out);
        },
    },
    PELUMBRA_XY_API(quadratic, "quadratic handle is null", "x_ptr and y_ptr must be non-null",
                    kMaxFitPoints),
    PELUMBRA_XY_API(cubic_spline, "cubic_spline handle is null", "x_ptr and y_ptr must be non-null",
                    kMaxFitPoints),
    Api{
        "chebyshev",
        "chebyshev handle is null",
        "pointer must not be null",
        "pointer must not be null",
        Shape::y_only,
        kMaxFitPoints,
        [](const Params& p) -> Handle {
            // Passed on unfiltered, so zero nodes, reversed or NaN limits and impossible counts
            // all reach the library; Session::create decides which of them must be refused.
            return pelumbra_chebyshev_create(p.n_points, p.x_min, p.x_max, p.use_clenshaw);
        },
        [](Handle h) { pelumbra_chebyshev_destroy(as<pelumbra_chebyshev>(h)); },
        nullptr,
        nullptr,
        [](Handle h, const double* y, size_t yl) {
            return pelumbra_chebyshev_fit(as<pelumbra_chebyshev>(h), y, yl);
        },
        [](Handle h, double x, double* out) {
            return pelumbra_chebyshev_eval(as<pelumbra_chebyshev>(h), x, out);
        },
        [](Handle h, const double* x, size_t len, double* out) {
            return pelumbra_chebyshev_eval_many(as<pelumbra_chebyshev>(h), x, len, out);
        },
    },
    Api{
        "least_squares",
        "least squares handle is null",
        "pointer is null",
        "x_ptr and out_ptr must be non-null",
        Shape::xy,
        kMaxFitPoints,
        [](const Params& p) -> Handle { return pelumbra_least_squares_create(p.degree); },
        [](Handle h) { pelumbra_least_squares_destroy(as<pelumbra_least_squares>(h)); },
        [](Handle h, const double* x, size_t xl, const double* y, size_t yl) {
            return pelumbra_least_squares_fit(as<pelumbra_least_squares>(h), x, xl, y, yl);
        },
        nullptr,
        nullptr,
        [](Handle h, double x, double* out) {
            return pelumbra_least_squares_eval(as<pelumbra_least_squares>(h), x, out);
        },
        [](Handle h, const double* x, size_t len, double* out) {
            return pelumbra_least_squares_eval_many(as<pelumbra_least_squares>(h), x, len, out);
        },
    },
    Api{
        "rbf",
        "rbf handle is null",
        "pointer must not be null",
        "x_ptr and out_ptr must be non-null",
        Shape::xy,
        kMaxRbfPoints,
        [](const Params& p) -> Handle { return pelumbra_rbf_create(p.kernel, p.epsilon); },
        [](Handle h) { pelumbra_rbf_destroy(as<pelumbra_rbf>(h)); },
        [](Handle h, const double* x, size_t xl, const double* y, size_t yl) {
            return pelumbra_rbf_fit(as<pelumbra_rbf>(h), x, xl, y, yl);
        },
        nullptr,
        nullptr,
        [](Handle h, double x, double* out) {
            return pelumbra_rbf_eval(as<pelumbra_rbf>(h), x, out);
        },
        [](Handle h, const double* x, size_t len, double* out) {
            return pelumbra_rbf_eval_many(as<pelumbra_rbf>(h), x, len, out);
        },
    },
};

// The derivative and integral operations, which every family has with one signature.
struct Calculus {
    // Kept apart from Api because these signatures do not vary with the fit shape, so one macro
    // covers every family.
    int (*derivative)(Handle, double, int, double*);
    int (*derivative_many)(Handle, const double*, size_t, int, double*);
    int (*integrate)(Handle, double, double, double*);
};

#define PELUMBRA_CALCULUS(fam)                                                                     \
    Calculus {                                                                                     \
        [](Handle h, double x, int order, double* out) {                                           \
            return pelumbra_##fam##_eval_derivative(as<pelumbra_##fam>(h), x, order, out);         \
        },                                                                                         \
            [](Handle h, const double* x, size_t len, int order, double* out) {                    \
                return pelumbra_##fam##_eval_derivative_many(as<pelumbra_##fam>(h), x, len, order, \
                                                             out);                                 \
            },                                                                                     \
            [](Handle h, double a, double b, double* out) {                                        \
                return pelumbra_##fam##_integrate(as<pelumbra_##fam>(h), a, b, out);               \
            },                                                                                     \
    }

// Indexed by Family like kApis. A row out of place would cast a handle to another family's type.
const Calculus kCalculus[family_count] = {
    PELUMBRA_CALCULUS(linear),    PELUMBRA_CALCULUS(newton),        PELUMBRA_CALCULUS(lagrange),
    PELUMBRA_CALCULUS(hermite),   PELUMBRA_CALCULUS(quadratic),     PELUMBRA_CALCULUS(cubic_spline),
    PELUMBRA_CALCULUS(chebyshev), PELUMBRA_CALCULUS(least_squares), PELUMBRA_CALCULUS(rbf),
};

// Families without create parameters draw nothing, so for them the first operation follows the
// family byte directly.
Params read_params(Family family, Reader& in) {
    Params p;
    switch (family) {
        case chebyshev: {
            const std::uint8_t sel = in.byte();
            // Selectors below 200 give 0 to 69 nodes, including the invalid 0. From 200 to 239 a
            // second byte gives 64 to 64 + 255 * 8 = 2104, beyond what the fit arrays reach. The
            // rest take a count no array can have.
            if (sel < 200) {
                p.n_points = sel % 70;
            } else if (sel < 240) {
                p.n_points = 64 + std::size_t{in.byte()} * 8;
            } else {
                p.n_points = kHugeCounts[sel & 7];
            }
            // Drawn independently, so the interval may be reversed, empty, infinite or NaN.
            p.x_min = in.value();
            p.x_max = in.value();
            p.use_clenshaw = (in.byte() & 1) != 0;
            break;
        }
        case least_squares: {
            const std::uint8_t sel = in.byte();
            // Degrees beyond any point count the harness passes (the fit must refuse them
            // before building anything of their size), and one that is merely large: an
            // O(degree^3) solve, so not much larger.
            static constexpr std::size_t large[8] = {std::numeric_limits<std::size_t>::max(),
                                                     std::numeric_limits<std::size_t>::max() - 1,
                                                     std::size_t{1} << 63,
                                                     std::size_t{1} << 32,
                                                     2000,
                                                     100000,
                                                     std::size_t{1} << 60,
                                                     200};
            // Sixteen selectors in 256 pick a large degree; the others give 0 to 15. For example
            // 37 gives 37 % 16 = 5, and 247 takes large[7], which is 200.
            p.degree = sel < 240 ? sel % 16 : large[sel & 7];
            break;
        }
        case rbf: {
            const std::uint8_t sel = in.byte();
            static constexpr std::uint32_t odd[6] = {5, 6, 255, 0x80000000u, 0xFFFFFFFFu, 1000};
            // The modulus is 6 although create() treats ids from 5 upwards as unknown, so refused
            // kernels also turn up among ordinary selectors: 11 % 6 = 5. Selector 250 takes
            // odd[4], the largest 32-bit id.
            p.kernel = sel < 250 ? sel % 6 : odd[sel % 6];
            p.epsilon = in.value();
            break;
        }
        default: break;
    }
    return p;
}

// The data of the last successful fit, and what the handle gave right after it.
struct Outcome {
    // What one call produced. The value is held as bits so that the defaulted equality below works
    // for NaN results; a double member would make two identical NaN outcomes compare unequal.
    int rc;
    std::uint64_t value_bits;
    std::string message;

    bool operator==(const Outcome&) const = default;
};

// Everything observable that is compared before and after a call. For families other than RBF the
// last three members keep their defaults and so always match.
struct Snapshot {
    std::vector<Outcome> values;
    std::size_t rbf_count = 0;
    Outcome rbf_weights_outcome{};
    std::vector<std::uint64_t> rbf_weights;

    bool operator==(const Snapshot&) const = default;
};

// Owns one handle at a time and keeps a model of what it should hold: its create parameters, the
// data last accepted and the results seen after the fit. Operations draw their arguments, call the
// library, then check the outcome against that model. The model is updated only after a success.
class Session {
public:
    Session(Family family, Reader& in) : family_(family), api_(kApis[family]), in_(in) {}

    ~Session() {
        if (handle_ != nullptr) {
            api_.destroy(handle_);
        }
    }

    // Used for the first handle and again by the create operation, so any existing handle is
    // released first and new parameters are drawn. A refused create is a normal outcome for some
    // families: handle_ stays null and later operations run against a null handle.
    void create() {
        if (handle_ != nullptr) {
            api_.destroy(handle_);
            handle_ = nullptr;
        }
        params_ = read_params(family_, in_);
        handle_ = api_.create(params_);
        // A create has no status code, so settle() does not apply and the message is judged
        // against the null or non-null result instead.
        const std::string message = last_error();
        const bool can_fail = family_ == chebyshev || family_ == rbf;
        if (handle_ != nullptr) {
            REQUIRE(message.empty(), "%s create succeeded but left '%s'", api_.name,
                    message.c_str());
        } else {
            REQUIRE(can_fail, "%s create returned NULL", api_.name);
            REQUIRE(!message.empty() && valid_utf8(message), "%s create failed without a message",
                    api_.name);
        }
        // The kernel id is tested before epsilon, so with both wrong the kernel message must win.
        // The condition is written as !(epsilon > 0.0) so that a NaN epsilon counts as not
        // positive, which epsilon <= 0.0 would miss.
        if (family_ == rbf) {
            if (params_.kernel >= 5) {
                REQUIRE(handle_ == nullptr, "rbf create accepted kernel id %u", params_.kernel);
                expect_message(message, "Unknown kernel id", "rbf create");
            } else if (!(params_.epsilon > 0.0)) {
                REQUIRE(handle_ == nullptr, "rbf create accepted epsilon %g", params_.epsilon);
                expect_message(message, "epsilon must be positive", "rbf create");
            }
        }
        // With a NaN limit the >= is false, so nothing is demanded of create in that case beyond
        // the general message rules.
        if (family_ == chebyshev && (params_.n_points == 0 || params_.x_min >= params_.x_max)) {
            REQUIRE(handle_ == nullptr, "chebyshev create accepted n=%zu [%g, %g]",
                    params_.n_points, params_.x_min, params_.x_max);
        }
        // The new handle is unfitted. Data left from the old one would otherwise be refitted or
        // checked against a model it never belonged to.
        fit_x_.clear();
        fit_y_.clear();
        fit_dy_.clear();
        after_fit_.reset();
        points_ = 0;
    }

    void run_operation() {
        // Both bytes are drawn for every operation, even those that ignore the flags, which keeps
        // the operation header two bytes long. An op byte of 13 is 13 % 12 = 1, eval.
        const std::uint8_t op = in_.byte() % 12;
        flags_ = in_.byte();
        if (trace) {
            static const char* const names[12] = {"fit",      "eval",    "eval_many", "add_point",
                                                  "update_y", "weights", "destroy",   "create",
                                                  "reader",   "nulls",   "refit",     "calculus"};
            std::fprintf(stderr, "%s op %s flags %#x\n", api_.name, names[op], flags_);
        }
        switch (op) {
            case 0: fit(); break;
            case 1: eval(); break;
            case 2: eval_many(); break;
            case 3: add_point(); break;
            case 4: update_y(); break;
            case 5: weights(); break;
            case 6:
                // The handle must be cleared as well as destroyed, or the destructor would free it
                // again. Until a create operation runs, target() yields null and the following
                // operations check the null-handle messages.
                if (handle_ != nullptr) {
                    api_.destroy(handle_);
                    handle_ = nullptr;
                }
                after_fit_.reset();
                break;
            case 7: create(); break;
            case 8: torture_reader(in_); break;
            case 9: null_handle_sweep(); break;
            case 10: refit_same_data(); break;
            default: calculus(); break;
        }
    }

private:
    // Each pointer is nulled only when all the bits of its mask are set: one flag byte in eight
    // for the handle, one in four for the others. 0x18 nulls just the first pointer. null_c shares
    // bit 0 with null_handle and bit 7 with in_place, so those are not independent.
    bool null_handle() const { return (flags_ & 0x07) == 0x07; }
    bool null_a() const { return (flags_ & 0x18) == 0x18; }
    bool null_b() const { return (flags_ & 0x60) == 0x60; }
    bool null_c() const { return (flags_ & 0x81) == 0x81; }
    bool in_place() const { return (flags_ & 0x80) != 0; }

    // The handle an operation passes to the library. It can be null while handle_ is live, and
    // then mutate() still watches handle_, so a call on NULL must not disturb a real handle
    // either.
    Handle target() const { return null_handle() ? nullptr : handle_; }

    // Depends only on the remembered fit and the create parameters. Two snapshots are comparable
    // only while those stay unchanged, because values are matched by position.
    std::vector<double> probes() const {
        std::vector<double> p = {0.0,
                                 -0.0,
                                 1.0,
                                 -1.0,
                                 0.5,
                                 2.5,
                                 -3.0,
                                 10.0,
                                 1e6,
                                 -1e6,
                                 std::numeric_limits<double>::quiet_NaN(),
                                 INFINITY,
                                 -INFINITY,
                                 1e-310};
        // Thins large fits: 1100 points give a step of 91 and so 13 nodes. Below 12 points the
        // division gives 0, and without the lower bound of 1 the loop would not advance.
        const std::size_t step = std::max<std::size_t>(1, fit_x_.size() / 12);
        for (std::size_t i = 0; i < fit_x_.size(); i += step) {
            p.push_back(fit_x_[i]);
            if (i + 1 < fit_x_.size()) {
                // Each half is taken before adding, so two nodes near the largest double do not
                // overflow to infinity as their sum would.
                p.push_back(fit_x_[i] * 0.5 + fit_x_[i + 1] * 0.5);
            }
        }
        // Chebyshev fits carry no x data, so fit_x_ is empty and the probes come from the
        // interval: nine evenly spaced points. x_max is added by itself because the k = 8 formula
        // may round to a neighbour of it.
        if (family_ == chebyshev) {
            for (int k = 0; k <= 8; ++k) {
                p.push_back(params_.x_min + (params_.x_max - params_.x_min) * (k / 8.0));
            }
            p.push_back(params_.x_max);
        }
        return p;
    }

    // Evaluates through the public calls and therefore replaces the thread's last error. Callers
    // that need the message of an earlier call must have read it already.
    Snapshot snapshot() const {
        Snapshot s;
        for (double x : probes()) {
            // A marker that a failing eval must leave alone. It then goes into the outcome
            // unchanged, so failed probes compare equal between snapshots.
            double v = 12345.0;
            const int rc = api_.eval(handle_, x, &v);
            std::string message = settle(rc, "eval (probe)");
            if (rc != 0) {
                REQUIRE(bits(v) == bits(12345.0), "%s eval failed but wrote *out_value", api_.name);
            }
            s.values.push_back({rc, bits(v), std::move(message)});
        }
        if (family_ == rbf) {
            auto* h = as<pelumbra_rbf>(handle_);
            s.rbf_count = pelumbra_rbf_count(h);
            // Sized by the reported count, so writing more weights than that lands outside the
            // allocation.
            std::unique_ptr<double[]> w(new double[s.rbf_count]);
            const int rc = pelumbra_rbf_weights(h, w.get(), s.rbf_count);
            s.rbf_weights_outcome = {rc, 0, settle(rc, "rbf_weights (probe)")};
            if (rc == 0) {
                for (std::size_t i = 0; i < s.rbf_count; ++i) {
                    s.rbf_weights.push_back(bits(w[i]));
                }
            }
        }
        return s;
    }

    // Runs one call that may change the handle; if it fails, the handle must give exactly
    // what it gave before.
    template <class Call>
    std::string mutate(const char* what, Call&& call) {
        // The snapshot is taken whenever a handle is live, before it is known whether the call
        // will fail, since afterwards the old state could no longer be observed.
        std::optional<Snapshot> before;
        if (handle_ != nullptr) {
            before = snapshot();
        }
        const int rc = call();
        // Must come before the second snapshot, whose own evaluations overwrite the message.
        std::string message = settle(rc, what);
        if (rc != 0 && before) {
            REQUIRE(snapshot() == *before, "%s %s failed ('%s') but changed the handle's results",
                    api_.name, what, message.c_str());
        }
        // Passed through a member because the return value is the message; callers read it right
        // after mutate() and before another one.
        last_rc_ = rc;
        return message;
    }

    void expect_handle_null(const std::string& message, const char* what) const {
        expect_message(message, api_.handle_null, what);
    }

    // Buffers of exactly the passed size, so a read or write past them is reported.
    static std::unique_ptr<double[]> exact_copy(const std::vector<double>& v) {
        // A vector may have spare capacity that would hide an overrun. For an empty vector new
        // double[0] still gives a non-null pointer, so an empty array is not mistaken for a null
        // argument.
        std::unique_ptr<double[]> p(new double[v.size()]);
        std::copy(v.begin(), v.end(), p.get());
        return p;
    }

    static void require_unchanged(const double* p, const std::vector<double>& original,
                                  const char* what) {
        for (std::size_t i = 0; i < original.size(); ++i) {
            REQUIRE(bits(p[i]) == bits(original[i]), "%s wrote into the caller's input at %zu",
                    what, i);
        }
    }

    void fit() {
        // Draws all arrays, then all counts, then makes one call. The checks follow the precedence
        // the library must keep: a null handle first, a null pointer next, and only then the
        // lengths and the data.
        const std::size_t cap = api_.max_fit_points;
        Handle h = target();
        if (api_.shape == Shape::y_only) {
            // The preferred length is the node count, so most fits match it. For counts above the
            // cap the array stays at 1100 and the fit is expected to be refused.
            std::vector<double> y = in_.array(params_.n_points, cap);
            const std::size_t y_len = in_.count(y.size());
            auto yb = exact_copy(y);
            const double* yp = null_a() ? nullptr : yb.get();
            const std::string message = mutate("fit", [&] { return api_.fit_y(h, yp, y_len); });
            require_unchanged(yb.get(), y, "fit");
            if (h == nullptr) {
                expect_handle_null(message, "fit");
            } else if (yp == nullptr) {
                expect_message(message, api_.fit_pointer_null, "chebyshev fit");
            } else if (last_rc_ == 0) {
                REQUIRE(y_len == params_.n_points, "chebyshev fit took %zu values for %zu nodes",
                        y_len, params_.n_points);
                remember_fit(
                    {},
                    std::vector<double>(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(y_len)),
                    {});
            }
            return;
        }
        std::vector<double> x = in_.array(std::nullopt, cap);
        // Prefers x's length, because independently drawn lengths would rarely agree and few fits
        // would get past the length check.
        std::vector<double> y = in_.array(x.size(), cap);
        std::vector<double> dy;
        if (api_.shape == Shape::xydy) {
            dy = in_.array(x.size(), cap);
        }
        const std::size_t x_len = in_.count(x.size());
        const std::size_t y_len = in_.count(y.size());
        // Only the family with slopes draws this count, so a fit consumes one byte fewer for the
        // others.
        const std::size_t dy_len = api_.shape == Shape::xydy ? in_.count(dy.size()) : 0;
        auto xb = exact_copy(x);
        auto yb = exact_copy(y);
        auto dyb = exact_copy(dy);
        const double* xp = null_a() ? nullptr : xb.get();
        const double* yp = null_b() ? nullptr : yb.get();
        const double* dyp = null_c() ? nullptr : dyb.get();
        const std::string message = mutate("fit", [&] {
            return api_.shape == Shape::xydy ? api_.fit_xydy(h, xp, x_len, yp, y_len, dyp, dy_len)
                                             : api_.fit_xy(h, xp, x_len, yp, y_len);
        });
        require_unchanged(xb.get(), x, "fit");
        require_unchanged(yb.get(), y, "fit");
        require_unchanged(dyb.get(), dy, "fit");
        const bool pointer_null =
            xp == nullptr || yp == nullptr || (api_.shape == Shape::xydy && dyp == nullptr);
        if (h == nullptr) {
            expect_handle_null(message, "fit");
        } else if (pointer_null) {
            expect_message(message, api_.fit_pointer_null, "fit");
        } else if (last_rc_ == 0) {
            REQUIRE(x_len == y_len && (api_.shape != Shape::xydy || x_len == dy_len) && x_len != 0,
                    "%s fit succeeded with lengths %zu, %zu, %zu", api_.name, x_len, y_len, dy_len);
            // The library saw only the first n elements, so only those are remembered: with 10
            // values and a count of 7 the model holds 7. The min keeps the iterator inside the
            // vector.
            const auto head = [](const std::vector<double>& v, std::size_t n) {
                return std::vector<double>(
                    v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size())));
            };
            remember_fit(head(x, x_len), head(y, y_len), head(dy, dy_len));
        }
        // Covers empty input too: with both lengths 0 the too-few-points text is expected, not a
        // separate message for empty arrays. Unequal lengths are left out because another check
        // may speak first.
        if (family_ == quadratic && h != nullptr && !pointer_null && x_len == y_len && x_len < 3) {
            expect_message(message, "Quadratic interpolation requires at least 3 data points",
                           "quadratic fit");
        }
        if (family_ == cubic_spline && h != nullptr && !pointer_null && x_len == y_len &&
            x_len < 2) {
            expect_message(message, "Cubic spline interpolation requires at least 2 data points",
                           "cubic_spline fit");
        }
    }

    void remember_fit(std::vector<double> x, std::vector<double> y, std::vector<double> dy) {
        // The data must be stored before the snapshot, whose probes are derived from it. A later
        // refit is compared at those same probes.
        fit_x_ = std::move(x);
        fit_y_ = std::move(y);
        fit_dy_ = std::move(dy);
        points_ = family_ == chebyshev ? fit_y_.size() : fit_x_.size();
        after_fit_ = snapshot();
        check_knots();
    }

    void check_knots() const {
        // Samples large fits: up to 47 nodes the step is 1 and every node is visited, while 1100
        // nodes give a step of 45 and 25 checks. Chebyshev has no nodes here, so the loop does not
        // run.
        for (std::size_t i = 0; i < fit_x_.size();
             i += std::max<std::size_t>(1, fit_x_.size() / 24)) {
            // A NaN node is never hit, and at an infinite one the formulas give NaN.
            if (!std::isfinite(fit_x_[i])) {
                continue;
            }
            // Of equal nodes (where a family takes them), the first one's y.
            std::size_t first = 0;
            // Ends at i at the latest, since a finite value equals itself; the NaN skip above is
            // what guarantees that. For x = 1, 2, 2 the last node is checked against the y of
            // index 1. Zeros of either sign count as equal.
            while (!(fit_x_[first] == fit_x_[i])) {
                ++first;
            }
            check_knot(fit_x_[i], fit_y_[first], i);
        }
    }

    // Linear, Lagrange and the cubic spline give a node's own y at the node, exactly (the
    // spline except at its last knot, which lies on the last cubic like any query beyond it).
    void check_knot(double x, double y, std::size_t index) const {
        if (family_ != linear && family_ != lagrange && family_ != cubic_spline) {
            return;
        }
        // The index is the node's own position, not that of the first equal node, so the exemption
        // follows the position in the array.
        if (family_ == cubic_spline && index + 1 == fit_x_.size()) {
            return;
        }
        double v = 0.0;
        const int rc = api_.eval(handle_, x, &v);
        const std::string message = settle(rc, "eval (at a node)");
        REQUIRE(rc == 0, "%s eval at the node %a failed: %s", api_.name, x, message.c_str());
        // A node's y may itself be NaN, and then any NaN is accepted.
        REQUIRE(same_value(v, y), "%s eval at node %zu of %zu, %a, gives %a; the node's y is %a",
                api_.name, index, fit_x_.size(), x, v, y);
    }

    int refit(Handle h) {
        switch (api_.shape) {
            case Shape::y_only: return api_.fit_y(h, fit_y_.data(), fit_y_.size());
            case Shape::xydy:
                return api_.fit_xydy(h, fit_x_.data(), fit_x_.size(), fit_y_.data(), fit_y_.size(),
                                     fit_dy_.data(), fit_dy_.size());
            default:
                return api_.fit_xy(h, fit_x_.data(), fit_x_.size(), fit_y_.data(), fit_y_.size());
        }
    }

    // The same data must give the same handle again, whatever happened in between.
    void refit_same_data() {
        // after_fit_ is empty before the first fit and after create, destroy, add_point or
        // update_y. It survives a failed fit, because then the handle and the remembered data must
        // both still be the old ones.
        if (handle_ == nullptr || !after_fit_) {
            return;
        }
        const int rc = refit(handle_);
        settle(rc, "refit");
        REQUIRE(rc == 0, "%s refit of data that fitted before failed", api_.name);
        REQUIRE(snapshot() == *after_fit_, "%s refit of the same data gives other results",
                api_.name);
    }

    void eval() {
        const double x = in_.value();
        Handle h = target();
        double v = 12345.0;
        // When the output is nulled v keeps its marker, so the unchanged-on-failure check below
        // holds trivially and the message is what gets tested.
        double* out = null_a() ? nullptr : &v;
        const int rc = api_.eval(h, x, out);
        const std::string message = settle(rc, "eval");
        if (rc != 0) {
            REQUIRE(bits(v) == bits(12345.0), "%s eval failed but wrote *out_value", api_.name);
        }
        // Chebyshev looks at the output pointer before the handle, so with both null its text
        // differs from the other families'. This branch must stay ahead of the handle check.
        if (family_ == chebyshev && out == nullptr) {
            expect_message(message, "out_value must be non-null", "chebyshev eval");
        } else if (h == nullptr) {
            expect_handle_null(message, "eval");
        } else if (out == nullptr) {
            expect_message(message, "out_value must be non-null", "eval");
        } else {
            // The same point twice gives the same bits.
            double again = 0.0;
            const int rc2 = api_.eval(h, x, &again);
            const std::string message2 = settle(rc2, "eval");
            // Values are compared only on success: after a failure v still holds 12345 and again
            // holds 0, which would never match.
            REQUIRE(rc2 == rc && message2 == message && (rc != 0 || bits(again) == bits(v)),
                    "%s eval is not repeatable at %a", api_.name, x);
        }
    }

    bool batch_rounds_differently() const {
        return (family_ == rbf && params_.kernel == 0) ||
               (family_ == chebyshev && params_.use_clenshaw);
    }

    void eval_many() {
        const std::vector<double> x = in_.array(std::nullopt, kMaxEvalPoints);
        const std::size_t len = in_.count(x.size());
        Handle h = target();
        auto xb = exact_copy(x);
        constexpr double sentinel = -7.25;
        // Sized for all of x rather than for len, so that slots past a shortened count exist and
        // can be inspected. With 10 points and len 7, slots 7 to 9 must keep the sentinel.
        std::unique_ptr<double[]> out(new double[x.size()]);
        std::fill(out.get(), out.get() + x.size(), sentinel);
        const double* xp = null_a() ? nullptr : xb.get();
        double* op = null_b() ? nullptr : out.get();
        const int rc = api_.eval_many(h, xp, len, op);
        const std::string message = settle(rc, "eval_many");
        require_unchanged(xb.get(), x, "eval_many");
        // False only for the huge counts, as count() otherwise stays within the buffer. Every loop
        // up to len below depends on this having been settled first.
        const bool real_len = len <= x.size();
        if (real_len) {
            for (std::size_t i = len; i < x.size(); ++i) {
                REQUIRE(bits(out[i]) == bits(sentinel), "%s eval_many wrote past len (%zu of %zu)",
                        api_.name, i, len);
            }
        }
        if (h == nullptr) {
            expect_handle_null(message, "eval_many");
            return;
        }
        if (xp == nullptr || op == nullptr) {
            expect_message(message, api_.many_pointer_null, "eval_many");
            return;
        }
        if (!real_len) {
            REQUIRE(rc != 0, "%s eval_many accepted len %zu", api_.name, len);
            return;
        }
        if (len == 0) {
            // The other families must accept an empty batch. Chebyshev may either accept or refuse
            // one, so only settle()'s rules apply to it.
            if (family_ != chebyshev) {
                REQUIRE(rc == 0, "%s eval_many failed on an empty batch", api_.name);
            }
            return;
        }
        // Point by point against single evaluation.
        if (rc == 0) {
            for (std::size_t i = 0; i < len; ++i) {
                double v = 0.0;
                const int rc1 = api_.eval(h, x[i], &v);
                const std::string m1 = settle(rc1, "eval (against eval_many)");
                // Required even of families whose batch may round differently: the values may
                // differ, but success may not.
                REQUIRE(rc1 == 0, "%s eval_many succeeded but eval(%a) fails: %s", api_.name, x[i],
                        m1.c_str());
                if (!batch_rounds_differently()) {
                    REQUIRE(same_value(out[i], v),
                            "%s eval_many[%zu] = %a but eval(%a) = %a (len %zu)", api_.name, i,
                            out[i], x[i], v, len);
                }
            }
        } else {
            bool found = false;
            for (std::size_t i = 0; i < len && !found; ++i) {
                double v = 0.0;
                const int rc1 = api_.eval(h, x[i], &v);
                const std::string m1 = settle(rc1, "eval (against eval_many)");
                if (rc1 != 0) {
                    // The batch must report the first failing point in index order. For points 0
                    // to 4 with 2 and 4 failing, the message has to be that of point 2.
                    REQUIRE(m1 == message,
                            "%s eval_many failed with '%s', the first failing eval with '%s'",
                            api_.name, message.c_str(), m1.c_str());
                    found = true;
                }
            }
            REQUIRE(found, "%s eval_many failed ('%s') where every eval succeeds", api_.name,
                    message.c_str());
        }
        // In place: the same results as into a separate output, in every family.
        if (in_place()) {
            // Uses a fresh copy because the call overwrites its own input, while x and out are
            // still needed for the comparison.
            std::unique_ptr<double[]> io = exact_copy(x);
            const int rc2 = api_.eval_many(h, io.get(), len, io.get());
            const std::string m2 = settle(rc2, "eval_many in place");
            REQUIRE(rc2 == rc && m2 == message, "%s eval_many in place reports differently",
                    api_.name);
            if (rc == 0) {
                for (std::size_t i = 0; i < len; ++i) {
                    // Strict bits, without the NaN exemption: both sides come from the batch call,
                    // so the families that round differently from eval are held to this as well.
                    REQUIRE(bits(io[i]) == bits(out[i]),
                            "%s eval_many in place differs at %zu (len %zu)", api_.name, i, len);
                }
            }
        }
    }

    // Derivatives and integrals of a live handle: a batch equals single calls bit for bit
    // (order 0 is eval itself, where the family's batch paths may round differently), fails
    // with the first failing point's message, and in place gives the same; an integral
    // over [a, a] is 0 and reversing the limits negates it exactly.
    void calculus() {
        // Works on handle_ directly, so the null flags have no effect here.
        if (handle_ == nullptr) {
            return;
        }
        const Calculus& c = kCalculus[family_];
        // Orders 0 to 5, where 0 means plain evaluation.
        const int order = static_cast<int>(in_.byte() % 6);
        const std::vector<double> x = in_.array(std::nullopt, kMaxEvalPoints);
        const std::size_t len = x.size();
        std::unique_ptr<double[]> out(new double[len + 1]);
        const int rc = c.derivative_many(handle_, x.data(), len, order, out.get());
        const std::string message = settle(rc, "eval_derivative_many");
        if (rc == 0) {
            for (std::size_t i = 0; i < len; ++i) {
                double v = 0.0;
                const int rc1 = c.derivative(handle_, x[i], order, &v);
                const std::string m1 = settle(rc1, "eval_derivative (against the batch)");
                REQUIRE(rc1 == 0, "%s derivative batch succeeded but single(%a, %d) fails: %s",
                        api_.name, x[i], order, m1.c_str());
                if (order != 0 || !batch_rounds_differently()) {
                    REQUIRE(bits(out[i]) == bits(v),
                            "%s derivative[%zu] order %d = %a but single(%a) = %a", api_.name, i,
                            order, out[i], x[i], v);
                }
                if (order == 0) {
                    double e = 0.0;
                    // This eval skips settle(), so the call right after the check passes a status
                    // of 0 to confirm that the message is empty.
                    REQUIRE(api_.eval(handle_, x[i], &e) == 0 && bits(e) == bits(v),
                            "%s derivative of order 0 at %a is not eval's value", api_.name, x[i]);
                    settle(0, "eval (against order 0)");
                }
            }
            std::unique_ptr<double[]> io = exact_copy(x);
            const int rc2 = c.derivative_many(handle_, io.get(), len, order, io.get());
            settle(rc2, "eval_derivative_many in place");
            REQUIRE(rc2 == 0, "%s derivative batch in place fails where a separate output succeeds",
                    api_.name);
            for (std::size_t i = 0; i < len; ++i) {
                REQUIRE(bits(io[i]) == bits(out[i]), "%s derivative batch in place differs at %zu",
                        api_.name, i);
            }
        } else if (len > 0) {
            bool found = false;
            for (std::size_t i = 0; i < len && !found; ++i) {
                double v = 0.0;
                const int rc1 = c.derivative(handle_, x[i], order, &v);
                const std::string m1 = settle(rc1, "eval_derivative (against the batch)");
                if (rc1 != 0) {
                    REQUIRE(m1 == message,
                            "%s derivative batch failed with '%s', the first single with '%s'",
                            api_.name, message.c_str(), m1.c_str());
                    found = true;
                }
            }
            REQUIRE(found, "%s derivative batch failed ('%s') where every single call succeeds",
                    api_.name, message.c_str());
        }
        // Drawn after the array, and possibly equal, reversed, infinite or NaN.
        const double a = in_.value();
        const double b = in_.value();
        double forward = 0.0;
        double backward = 0.0;
        // Starts away from 0 so that an integrate which succeeds without writing its result does
        // not pass the zero check.
        double same = 1.0;
        const int rf = c.integrate(handle_, a, b, &forward);
        settle(rf, "integrate");
        const int rb = c.integrate(handle_, b, a, &backward);
        settle(rb, "integrate (reversed)");
        REQUIRE(rf == rb, "%s integrate(a, b) and integrate(b, a) disagree on failing", api_.name);
        // Equal limits are left out because both directions may then give +0.0, whose negation
        // -0.0 has other bits. The test a != b also leaves out 0.0 paired with -0.0.
        if (rf == 0 && !std::isnan(forward) && a != b) {
            REQUIRE(bits(backward) == bits(-forward), "%s integrate(%a, %a) = %a but reversed %a",
                    api_.name, a, b, forward, backward);
        }
        const int rs = c.integrate(handle_, a, a, &same);
        settle(rs, "integrate (equal limits)");
        if (rs == 0 && !std::isnan(a)) {
            // Compares by value, so a zero of either sign is accepted.
            REQUIRE(same == 0.0, "%s integrate(%a, %a) = %a, not 0", api_.name, a, a, same);
        }
    }

    void add_point() {
        // Both values are drawn before the family test, so this operation takes the same bytes in
        // every family. update_y returns before drawing anything, so its length does depend on the
        // family.
        const double x_new = in_.value();
        const double y_new = in_.value();
        if (family_ != lagrange) {
            return;
        }
        Handle h = target();
        const std::string message = mutate("add_point", [&] {
            return pelumbra_lagrange_add_point(as<pelumbra_lagrange>(h), x_new, y_new);
        });
        if (h == nullptr) {
            expect_handle_null(message, "add_point");
        } else if (last_rc_ == 0) {
            // The remembered results describe the handle before the added point. Dropping them
            // stops refit_same_data() until the next successful fit, while the lists grow so that
            // the node checks cover the new point.
            after_fit_.reset();
            ++points_;
            fit_x_.push_back(x_new);
            fit_y_.push_back(y_new);
            check_knots();
        }
    }

    void update_y() {
        if (family_ != lagrange) {
            return;
        }
        // Prefers the current point count, which includes added points, so most updates have the
        // length the handle needs.
        const std::vector<double> y = in_.array(points_, kMaxFitPoints);
        const std::size_t y_len = in_.count(y.size());
        Handle h = target();
        auto yb = exact_copy(y);
        const double* yp = null_a() ? nullptr : yb.get();
        const std::string message = mutate("update_y", [&] {
            return pelumbra_lagrange_update_y(as<pelumbra_lagrange>(h), yp, y_len);
        });
        require_unchanged(yb.get(), y, "update_y");
        if (h == nullptr) {
            expect_handle_null(message, "update_y");
        } else if (yp == nullptr) {
            expect_message(message, "y_ptr must be non-null", "update_y");
        } else if (y_len == 0) {
            expect_message(message, "y cannot be empty", "update_y");
        } else if (last_rc_ == 0) {
            REQUIRE(y_len == points_, "lagrange update_y took %zu values for %zu points", y_len,
                    points_);
            after_fit_.reset();
            // Only the y values change; the nodes stay, so check_knots() now expects the new
            // values at the old x.
            fit_y_.assign(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(y_len));
            check_knots();
        }
    }

    void weights() {
        // Read before the family test. Families without weights spend the operation on
        // torture_reader(), which draws one more byte.
        const std::uint8_t sel = in_.byte();
        if (family_ != rbf) {
            torture_reader(in_);
            return;
        }
        Handle h = target();
        auto* rh = as<pelumbra_rbf>(h);
        // count reads only: the message stays what it was.
        const std::string before = last_error();
        const std::size_t n = pelumbra_rbf_count(rh);
        REQUIRE(last_error() == before, "rbf_count changed the last error");
        if (h == nullptr) {
            REQUIRE(n == 0, "rbf_count(NULL) = %zu", n);
        }
        std::size_t len = n;
        // Three low bits choose the length and the next three select among the huge counts: sel
        // 0x0C is case 4 with index 1, so 2^61. Case 2 guards n = 0, where n - 1 would wrap
        // around.
        switch (sel & 7) {
            case 1: len = n + 1; break;
            case 2: len = n == 0 ? 0 : n - 1; break;
            case 3: len = 0; break;
            case 4: len = kHugeCounts[(sel >> 3) & 7]; break;
            default: break;
        }
        // Sized for the true count: a len that differs must be refused before any write.
        std::unique_ptr<double[]> out(new double[n]);
        double* op = null_a() ? nullptr : out.get();
        const int rc = pelumbra_rbf_weights(rh, op, len);
        const std::string message = settle(rc, "rbf_weights");
        if (h == nullptr) {
            expect_handle_null(message, "rbf_weights");
        } else if (op == nullptr) {
            expect_message(message, "out_ptr must be non-null", "rbf_weights");
        } else if (rc == 0) {
            // With no weights even a matching length of 0 must be refused, hence the test for n as
            // well as for equality.
            REQUIRE(len == n && n != 0, "rbf_weights succeeded with len %zu for %zu weights", len,
                    n);
        }
    }

    // Every function of the family with a NULL handle: each gives the family's own message
    // (Chebyshev's eval checks out_value first).
    void null_handle_sweep() {
        // Passes NULL explicitly, so it tests the same thing whether or not a handle is live, and
        // leaves any live handle alone.
        double v = 1.0;
        double x[2] = {0.0, 1.0};
        double o[2] = {0.0, 0.0};
        expect_handle_null(settle(api_.eval(nullptr, 0.5, &v), "eval(NULL)"), "eval(NULL)");
        if (family_ == chebyshev) {
            expect_message(settle(api_.eval(nullptr, 0.5, nullptr), "eval(NULL, NULL)"),
                           "out_value must be non-null", "chebyshev eval(NULL, NULL)");
        }
        expect_handle_null(settle(api_.eval_many(nullptr, x, 2, o), "eval_many(NULL)"),
                           "eval_many(NULL)");
        // With every pointer null and a length of 0 the handle's text must still win, so an empty
        // batch may not be accepted before the handle is checked.
        expect_handle_null(settle(api_.eval_many(nullptr, nullptr, 0, nullptr), "eval_many(NULL)"),
                           "eval_many(NULL)");
        switch (api_.shape) {
            case Shape::y_only:
                expect_handle_null(settle(api_.fit_y(nullptr, x, 2), "fit(NULL)"), "fit(NULL)");
                break;
            case Shape::xydy:
                expect_handle_null(settle(api_.fit_xydy(nullptr, x, 2, x, 2, x, 2), "fit(NULL)"),
                                   "fit(NULL)");
                break;
            default:
                expect_handle_null(settle(api_.fit_xy(nullptr, x, 2, x, 2), "fit(NULL)"),
                                   "fit(NULL)");
                break;
        }
        if (family_ == lagrange) {
            expect_handle_null(
                settle(pelumbra_lagrange_add_point(nullptr, 3.0, 4.0), "add_point(NULL)"),
                "add_point(NULL)");
            expect_handle_null(settle(pelumbra_lagrange_update_y(nullptr, x, 2), "update_y(NULL)"),
                               "update_y(NULL)");
        }
        if (family_ == rbf) {
            expect_handle_null(settle(pelumbra_rbf_weights(nullptr, o, 2), "rbf_weights(NULL)"),
                               "rbf_weights(NULL)");
            REQUIRE(pelumbra_rbf_count(nullptr) == 0, "rbf_count(NULL) != 0");
        }
        // Destroying NULL must do nothing; there is no status to read, so only a crash would show.
        api_.destroy(nullptr);
    }

    Family family_;
    const Api& api_;
    // Borrowed: the reader must outlive the session, and its position is shared with everything
    // else that draws input.
    Reader& in_;
    // From the latest create attempt, even a refused one.
    Params params_;
    Handle handle_ = nullptr;
    std::uint8_t flags_ = 0;
    int last_rc_ = 0;
    // The data of the last accepted fit, later extended by add_point and partly replaced by
    // update_y. For Chebyshev only fit_y_ is filled, and only Hermite uses fit_dy_.
    std::vector<double> fit_x_, fit_y_, fit_dy_;
    std::optional<Snapshot> after_fit_;
    // How many values update_y must supply. It is kept in step with the remembered data by fits
    // and added points, and goes back to 0 on create.
    std::size_t points_ = 0;
};

}  // namespace

// Everything about one run lives in these locals, so the handle is freed on return and a run
// starts with no session state from the one before. The reader is declared before the session that
// refers to it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    const auto family = static_cast<Family>(in.byte() % family_count);
    Session session(family, in);
    // Has to come before the operations, because the create parameters sit directly after the
    // family byte in the input.
    session.create();
    // Stops at whichever comes first, the operation limit or the end of the input, so an input
    // with only a family byte and its parameters just creates and destroys a handle.
    for (int op = 0; op < kMaxOps && in.more(); ++op) {
        session.run_operation();
    }
    return 0;
}
