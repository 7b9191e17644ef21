// The flat C interface: opaque handles over heap-allocated cores, int status codes and a
// per-thread last-error slot. Every exported function is a shim that forwards to one
// generic body below, run inside `guarded`, so no exception can reach a C caller.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/core_error.hpp"
#include "core/linear_core.hpp"
// [newton include]
// [lagrange include]
// [hermite include]
// [quadratic include]
// [cubic_spline include]
// [chebyshev include]
// [least_squares include]
#include "core/least_squares_core.hpp"
// [rbf include]
#include "pelumbra.h"

// The handle types the header declares opaque. Each wraps exactly one core, so the
// generic bodies reach any family's core as handle->core.
struct pelumbra_linear {
    pelumbra::core::LinearCore core;
};
// [newton handle]
// [lagrange handle]
// [hermite handle]
// [quadratic handle]
// [cubic_spline handle]
// [chebyshev handle]
// [least_squares handle]
struct pelumbra_least_squares {
    pelumbra::core::LeastSquaresCore core;
};
// [rbf handle]

namespace pelumbra::matlab {
namespace {

using core::Result;
using core::Status;

// Texts of the checks that belong to this face rather than to a core.
constexpr std::string_view x_y_pointers_null = "x_ptr and y_ptr must be non-null";
constexpr std::string_view x_out_pointers_null = "x_ptr and out_ptr must be non-null";
constexpr std::string_view out_value_null = "out_value must be non-null";
constexpr std::string_view x_y_lengths_differ = "x and y must have the same length";
constexpr std::string_view x_y_empty = "x and y cannot be empty";
// Counts no array of doubles can have: rejected before any memory is allocated or read.
constexpr std::string_view x_y_too_large = "x and y are too large to copy";
constexpr std::string_view len_too_large = "len is too large for an array of doubles";
constexpr std::string_view out_of_memory = "out of memory";
constexpr std::string_view unknown_failure = "unknown internal failure";

// What each family's generic bodies need to know beyond its core.
template <class Handle>
struct Family;

template <>
struct Family<pelumbra_linear> {
    static constexpr std::string_view handle_is_null = "linear handle is null";
};
// [newton family]
// [lagrange family]
// [hermite family]
// [quadratic family]
// [cubic_spline family]
// [chebyshev family]
// [least_squares family]
template <>
struct Family<pelumbra_least_squares> {
    static constexpr std::string_view handle_is_null = "least squares handle is null";
};
// [rbf family]

// No object may be larger than PTRDIFF_MAX bytes, and std::vector refuses more than
// max_size() elements; a count beyond either cannot describe the caller's array.
std::size_t max_array_len() noexcept {
    return std::min<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max() / sizeof(double),
                                 std::vector<double>().max_size());
}

// The calling thread's last error. A message that could not be stored for lack of memory
// is replaced by a static text, so the reader always reports something and storing never
// throws.
class LastError {
public:
    std::string_view text() const noexcept {
        return fallback_.data() != nullptr ? fallback_ : std::string_view(owned_);
    }

    // Success leaves nothing allocated behind, whatever the previous failure held.
    void clear() noexcept {
        std::string().swap(owned_);
        fallback_ = {};
    }

    void set(std::string&& message) noexcept {
        owned_ = std::move(message);
        fallback_ = {};
    }

    void set(std::string_view message) noexcept {
        try {
            owned_.assign(message);
            fallback_ = {};
        } catch (...) {
            set_static(out_of_memory);
        }
    }

    // For texts that must be stored even when nothing can be allocated.
    void set_static(std::string_view message) noexcept {
        clear();
        fallback_ = message;
    }

private:
    std::string owned_;
    std::string_view fallback_;
};

// Initialised at its first use in a thread (an empty string allocates nothing) and
// destroyed, with whatever text it holds, when that thread ends.
thread_local LastError last_error;

std::unexpected<std::string> face_error(std::string_view text) {
    return std::unexpected(std::string(text));
}

// Runs the body of one exported function. The body returns Result<T>: a value is
// returned to C (0 for a Status) after clearing the last error; a message text or any
// exception becomes `on_failure` with the text stored, so nothing a body throws can
// reach a C caller.
template <class Ret, class Body>
Ret guarded(Ret on_failure, Body&& body) noexcept {
    try {
        auto outcome = std::forward<Body>(body)();
        if (outcome.has_value()) {
            last_error.clear();
            if constexpr (std::is_void_v<typename decltype(outcome)::value_type>) {
                return Ret{};
            } else {
                return *std::move(outcome);
            }
        }
        last_error.set(std::move(outcome.error()));
    } catch (const std::bad_alloc&) {
        last_error.set_static(out_of_memory);
    } catch (const std::length_error&) {
        // A size past what a container can address: to the caller, memory that cannot be had.
        last_error.set_static(out_of_memory);
    } catch (const std::exception& error) {
        last_error.set(std::string_view(error.what()));
    } catch (...) {
        last_error.set_static(unknown_failure);
    }
    return on_failure;
}

// The caller's memory is addressed only after the allocation has succeeded, so a count
// the allocator refuses never leads to reading (or even pointing past) the caller's array.
std::vector<double> copy_array(const double* data, std::size_t len) {
    std::vector<double> copy;
    copy.reserve(len);
    copy.assign(data, data + len);
    return copy;
}

template <class Handle>
Result<Handle*> create() {
    return new Handle{};
}

template <class Handle>
Status fit_x_y(Handle* handle, const double* x_ptr, std::size_t x_len, const double* y_ptr,
               std::size_t y_len) {
    if (handle == nullptr) {
        return face_error(Family<Handle>::handle_is_null);
    }
    if (x_ptr == nullptr || y_ptr == nullptr) {
        return face_error(x_y_pointers_null);
    }
    if (x_len != y_len) {
        return face_error(x_y_lengths_differ);
    }
    if (x_len == 0) {
        return face_error(x_y_empty);
    }
    if (x_len > max_array_len()) {
        return face_error(x_y_too_large);
    }
    std::vector<double> x = copy_array(x_ptr, x_len);
    std::vector<double> y = copy_array(y_ptr, y_len);
    return handle->core.fit(std::move(x), std::move(y));
}

template <class Handle>
Status evaluate(Handle* handle, double x, double* out_value) {
    if (handle == nullptr) {
        return face_error(Family<Handle>::handle_is_null);
    }
    if (out_value == nullptr) {
        return face_error(out_value_null);
    }
    Result<double> value = handle->core.evaluate_single(x);
    if (!value.has_value()) {
        return std::unexpected(std::move(value.error()));
    }
    *out_value = *value;
    return {};
}

template <class Handle>
Status evaluate_many(Handle* handle, const double* x_ptr, std::size_t len, double* out_ptr) {
    if (handle == nullptr) {
        return face_error(Family<Handle>::handle_is_null);
    }
    if (x_ptr == nullptr || out_ptr == nullptr) {
        return face_error(x_out_pointers_null);
    }
    // An empty batch needs no model, so it succeeds even before the first fit.
    if (len == 0) {
        return {};
    }
    if (len > max_array_len()) {
        return face_error(len_too_large);
    }
    return handle->core.fill_many(std::span<const double>(x_ptr, len),
                                  std::span<double>(out_ptr, len));
}

// Generic bodies a family adds beyond fit/eval/eval_many go above, once for every family
// that shares them.
// [newton bodies]
// [lagrange bodies]
// [hermite bodies]
// [quadratic bodies]
// [cubic_spline bodies]
// [chebyshev bodies]
// [least_squares bodies]
constexpr std::string_view least_squares_pointer_null = "pointer is null";

// The least-squares fit leaves the length and emptiness checks to the core, whose messages
// carry the counts; only counts no array can have are stopped here, before any copy (a
// mismatch among them is still the core's own first message).
Status fit_least_squares(pelumbra_least_squares* handle, const double* x_ptr, std::size_t x_len,
                         const double* y_ptr, std::size_t y_len) {
    if (handle == nullptr) {
        return face_error(Family<pelumbra_least_squares>::handle_is_null);
    }
    if (x_ptr == nullptr || y_ptr == nullptr) {
        return face_error(least_squares_pointer_null);
    }
    if (x_len > max_array_len() || y_len > max_array_len()) {
        if (x_len != y_len) {
            return core::fail(core::LengthMismatch{x_len, y_len, "x", "y"});
        }
        return face_error(x_y_too_large);
    }
    std::vector<double> x = copy_array(x_ptr, x_len);
    std::vector<double> y = copy_array(y_ptr, y_len);
    return handle->core.fit(std::move(x), std::move(y));
}
// [rbf bodies]

}  // namespace
}  // namespace pelumbra::matlab

namespace pm = pelumbra::matlab;

extern "C" {

// Needs no guard: it allocates nothing and only reads the slot.
int pelumbra_last_error(char* buf, size_t buf_len) {
    const std::string_view message = pm::last_error.text();
    if (buf != nullptr && buf_len != 0) {
        const std::size_t copied = std::min(buf_len - 1, message.size());
        if (copied != 0) {
            std::memcpy(buf, message.data(), copied);
        }
        buf[copied] = '\0';
    }
    // No message comes near INT_MAX bytes; the cap only keeps the conversion defined.
    if (message.size() >= static_cast<std::size_t>(INT_MAX)) {
        return INT_MAX;
    }
    return static_cast<int>(message.size()) + 1;
}

// One reader under ten names: every family's callers find it beside their own functions.
int pelumbra_chebyshev_last_error(char*, size_t) __attribute__((alias("pelumbra_last_error")));
int pelumbra_cubic_spline_last_error(char*, size_t) __attribute__((alias("pelumbra_last_error")));
int pelumbra_hermite_last_error(char*, size_t) __attribute__((alias("pelumbra_last_error")));
int pelumbra_lagrange_last_error(char*, size_t) __attribute__((alias("pelumbra_last_error")));
int pelumbra_least_squares_last_error(char*, size_t) __attribute__((alias("pelumbra_last_error")));
int pelumbra_linear_last_error(char*, size_t) __attribute__((alias("pelumbra_last_error")));
int pelumbra_newton_last_error(char*, size_t) __attribute__((alias("pelumbra_last_error")));
int pelumbra_quadratic_last_error(char*, size_t) __attribute__((alias("pelumbra_last_error")));
int pelumbra_rbf_last_error(char*, size_t) __attribute__((alias("pelumbra_last_error")));

// ---- linear -------------------------------------------------------------------------

pelumbra_linear* pelumbra_linear_create(void) {
    return pm::guarded<pelumbra_linear*>(nullptr, [] { return pm::create<pelumbra_linear>(); });
}

void pelumbra_linear_destroy(pelumbra_linear* handle) {
    delete handle;
}

int pelumbra_linear_fit(pelumbra_linear* handle, const double* x_ptr, size_t x_len,
                        const double* y_ptr, size_t y_len) {
    return pm::guarded(-1, [&] { return pm::fit_x_y(handle, x_ptr, x_len, y_ptr, y_len); });
}

int pelumbra_linear_eval(pelumbra_linear* handle, double x, double* out_value) {
    return pm::guarded(-1, [&] { return pm::evaluate(handle, x, out_value); });
}

int pelumbra_linear_eval_many(pelumbra_linear* handle, const double* x_ptr, size_t len,
                              double* out_ptr) {
    return pm::guarded(-1, [&] { return pm::evaluate_many(handle, x_ptr, len, out_ptr); });
}

// [newton exports]
// [lagrange exports]
// [hermite exports]
// [quadratic exports]
// [cubic_spline exports]
// [chebyshev exports]
// [least_squares exports]
// ---- least squares --------------------------------------------------------------------

pelumbra_least_squares* pelumbra_least_squares_create(size_t degree) {
    using Made = pelumbra::core::Result<pelumbra_least_squares*>;
    return pm::guarded<pelumbra_least_squares*>(nullptr, [degree]() -> Made {
        return new pelumbra_least_squares{pelumbra::core::LeastSquaresCore(degree)};
    });
}

void pelumbra_least_squares_destroy(pelumbra_least_squares* handle) {
    delete handle;
}

int pelumbra_least_squares_fit(pelumbra_least_squares* handle, const double* x_ptr, size_t x_len,
                               const double* y_ptr, size_t y_len) {
    return pm::guarded(-1, [&] { return pm::fit_least_squares(handle, x_ptr, x_len, y_ptr, y_len); });
}

int pelumbra_least_squares_eval(pelumbra_least_squares* handle, double x, double* out_value) {
    return pm::guarded(-1, [&] { return pm::evaluate(handle, x, out_value); });
}

int pelumbra_least_squares_eval_many(pelumbra_least_squares* handle, const double* x_ptr, size_t len,
                                     double* out_ptr) {
    return pm::guarded(-1, [&] { return pm::evaluate_many(handle, x_ptr, len, out_ptr); });
}

// [rbf exports]

}  // extern "C"
