// The RBF core. Its batch kernels (rbf_core_simd.inc) are compiled for every instruction
// set (isa.hpp) where a wider one pays, and the widest the CPU offers is used. Each lane
// of every variant runs the same IEEE operations, so all variants give the same bits.
#include "core/rbf_core.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "core/core_trait.hpp"
#include "core/data_checks.hpp"
#include "core/format.hpp"
#include "core/search.hpp"
#include "core/isa.hpp"
#include "core/parallel.hpp"
#include "core/simd.hpp"
#include "core/table_allocator.hpp"

PELUMBRA_WIDE_VECTOR_UNIT

namespace pelumbra::core {

namespace {

// ---- constants of the batch exponential -------------------------------------------------

constexpr double inv_ln2_n = 0x1.71547652b82fep+7;  // 128 / ln 2
constexpr double ln2_n_hi = 0x1.62e42fef80000p-8;   // ln 2 / 128, 35 significant bits
constexpr double ln2_n_lo = 0x1.1cf79abc9e3b4p-43;
// exp(x) = 2^(k/128) exp(r): for j = k mod 128, 2^(j/128) = T_j (1 + exp_tail[j]) with T_j
// the nearest double; exp_bits[j] holds the bits of T_j less j << 45, so that adding
// k << 45 puts floor(k / 128) into the exponent field.
// clang-format off
alignas(64) constexpr double exp_tail[128] = {
    0x0.0p+0, 0x1.b3b4f1a88bf6ep-54, -0x1.160139cd8dc5dp-56,
    -0x1.05e7a108766d1p-54, 0x1.cd2523567f613p-55, -0x1.bce8023f98efap-55,
    0x1.0f74e61e6c861p-57, 0x1.0a3e45b33d399p-54, 0x1.79aa65d837b6dp-54,
    0x1.eb51a92fdeffcp-55, 0x1.ebe3d702f9cd1p-60, -0x1.a033489906e0bp-57,
    -0x1.556522a2fbd0ep-54, -0x1.080ef8c4eea55p-58, -0x1.1c923b9d5f416p-54,
    0x1.0d3e3e95c55afp-55, -0x1.01b15eaa59348p-55, -0x1.f1ff055de323dp-55,
    0x1.b898c3f1353bfp-55, -0x1.6d99c7611eb26p-54, 0x1.aecf73e3a2f60p-54,
    -0x1.fe782cb86389dp-55, 0x1.a6f4144a6c38dp-55, 0x1.07a05b0e4047dp-55,
    0x1.68efde3a8a894p-54, 0x1.75e18f274487dp-55, 0x1.0472b981fe7f2p-55,
    -0x1.6b87b3f71085ep-54, 0x1.2f7e16d09ab31p-55, -0x1.d219b1a6fbffap-60,
    0x1.b3782720c0ab4p-55, 0x1.e149289cecb8fp-57, 0x1.34d754db0abb6p-55,
    0x1.64201e2ac744cp-55, 0x1.fdd395dd3f84ap-55, -0x1.6a3803b8e5b04p-55,
    -0x1.24aedcc4b5068p-54, -0x1.907f81b512d8ep-54, -0x1.1d1e83e9436d2p-56,
    -0x1.91919b3ce1b15p-54, 0x1.59f48a72a4c6dp-55, -0x1.312607a28698ap-54,
    -0x1.8a78f4817895bp-58, -0x1.c2c9b67499a1bp-56, 0x1.363ed60c2ac11p-59,
    0x1.666093b0664efp-54, 0x1.ecce1daa10379p-57, 0x1.3ff8e3f0f1230p-54,
    0x1.690cebb7aafb0p-56, 0x1.31dbdeb54e077p-54, -0x1.f94340071a38ep-55,
    -0x1.7deccdc93a349p-55, -0x1.8dec6bd0f385fp-56, -0x1.61246ec7b5cf6p-55,
    0x1.3350518fdd78ep-54, 0x1.b98b72f8a9b05p-56, 0x1.063e1e21c5409p-54,
    0x1.4c7855019c6eap-60, 0x1.432e62b64c035p-54, -0x1.ce44a6199769fp-55,
    -0x1.c33c53bef4da8p-55, -0x1.45378892be9aep-55, -0x1.3cedd78565858p-54,
    0x1.710aa807e1964p-58, -0x1.3b3efbf5e2228p-54, -0x1.a12ad8734b982p-57,
    -0x1.367efb86da9eep-57, -0x1.0dc3d54e08851p-55, -0x1.81f647e5a3ecfp-56,
    -0x1.6ee4ac08b7db0p-55, -0x1.619321e55e68ap-55, 0x1.09ccb5e09d4d3p-54,
    -0x1.b32dcb94da51dp-56, 0x1.4ecfd5467c06bp-54, 0x1.5ebe1abd66c55p-57,
    -0x1.8a1c52fb3cf42p-55, -0x1.369b6f13b3734p-54, -0x1.05e843a19ff1ep-55,
    -0x1.4d450d872576ep-54, 0x1.0ad675b0e8a00p-54, 0x1.db72fc1f0eab4p-55,
    -0x1.5b6609cc5e7ffp-57, 0x1.bf68359f35f44p-56, -0x1.3091fa71e3d83p-54,
    -0x1.da9b88b6c1e29p-58, -0x1.c23f97c90b959p-57, -0x1.2434322f4f9aap-54,
    -0x1.5ca6cd7668e4bp-55, 0x1.1affc2b91ce27p-56, 0x1.dd235e10a73bbp-57,
    -0x1.7c50422622263p-55, 0x1.b1c86e3e231d5p-55, -0x1.1bbd1d3bcbb15p-54,
    0x1.0cc319cee31d2p-54, 0x1.469846e735ab3p-55, -0x1.2dfcd978e9db4p-55,
    0x1.c1a7792cb3387p-55, -0x1.07b8f4ad1d9fap-54, -0x1.5c3d956dcaebap-58,
    -0x1.0a40e3da6f640p-54, -0x1.8d6f438ad9334p-57, -0x1.1eee26b588a35p-54,
    0x1.4ffd70a5fddcdp-56, -0x1.1bdfbfa9298acp-54, 0x1.36eae30af0cb3p-56,
    0x1.ee3325c9ffd94p-55, 0x1.4e08fd10959acp-55, 0x1.3cdaf384e1a67p-57,
    0x1.76b2c6c921968p-57, -0x1.08a1883ccb5d2p-55, -0x1.fad5d3ffffa6fp-55,
    -0x1.00dae3875a949p-54, 0x1.4a385a63d07a7p-56, -0x1.2919e2040220fp-55,
    0x1.e5a50d5c192acp-55, 0x1.43a59ac016b4bp-55, -0x1.2d52107b43e1fp-55,
    -0x1.92ab93b470dc9p-55, 0x1.4b604603a88d3p-56, 0x1.3c5ec519d7271p-55,
    -0x1.ff7128fd391f0p-55, -0x1.dae98e223747dp-55, 0x1.ec3bc41aa2008p-55,
    0x1.42b94c3a9eb32p-55, 0x1.a64a931d185eep-55, -0x1.e37bae43be3edp-55,
    0x1.7893b4d91cd9dp-56, 0x1.305c14160cc89p-58,
};
alignas(64) constexpr std::uint64_t exp_bits[128] = {
    0x3FF0000000000000, 0x3FEFF63DA9FB3335, 0x3FEFEC9A3E778061, 0x3FEFE315E86E7F85,
    0x3FEFD9B0D3158574, 0x3FEFD06B29DDF6DE, 0x3FEFC74518759BC8, 0x3FEFBE3ECAC6F383,
    0x3FEFB5586CF9890F, 0x3FEFAC922B7247F7, 0x3FEFA3EC32D3D1A2, 0x3FEF9B66AFFED31B,
    0x3FEF9301D0125B51, 0x3FEF8ABDC06C31CC, 0x3FEF829AAEA92DE0, 0x3FEF7A98C8A58E51,
    0x3FEF72B83C7D517B, 0x3FEF6AF9388C8DEA, 0x3FEF635BEB6FCB75, 0x3FEF5BE084045CD4,
    0x3FEF54873168B9AA, 0x3FEF4D5022FCD91D, 0x3FEF463B88628CD6, 0x3FEF3F49917DDC96,
    0x3FEF387A6E756238, 0x3FEF31CE4FB2A63F, 0x3FEF2B4565E27CDD, 0x3FEF24DFE1F56381,
    0x3FEF1E9DF51FDEE1, 0x3FEF187FD0DAD990, 0x3FEF1285A6E4030B, 0x3FEF0CAFA93E2F56,
    0x3FEF06FE0A31B715, 0x3FEF0170FC4CD831, 0x3FEEFC08B26416FF, 0x3FEEF6C55F929FF1,
    0x3FEEF1A7373AA9CB, 0x3FEEECAE6D05D866, 0x3FEEE7DB34E59FF7, 0x3FEEE32DC313A8E5,
    0x3FEEDEA64C123422, 0x3FEEDA4504AC801C, 0x3FEED60A21F72E2A, 0x3FEED1F5D950A897,
    0x3FEECE086061892D, 0x3FEECA41ED1D0057, 0x3FEEC6A2B5C13CD0, 0x3FEEC32AF0D7D3DE,
    0x3FEEBFDAD5362A27, 0x3FEEBCB299FDDD0D, 0x3FEEB9B2769D2CA7, 0x3FEEB6DAA2CF6642,
    0x3FEEB42B569D4F82, 0x3FEEB1A4CA5D920F, 0x3FEEAF4736B527DA, 0x3FEEAD12D497C7FD,
    0x3FEEAB07DD485429, 0x3FEEA9268A5946B7, 0x3FEEA76F15AD2148, 0x3FEEA5E1B976DC09,
    0x3FEEA47EB03A5585, 0x3FEEA34634CCC320, 0x3FEEA23882552225, 0x3FEEA155D44CA973,
    0x3FEEA09E667F3BCD, 0x3FEEA012750BDABF, 0x3FEE9FB23C651A2F, 0x3FEE9F7DF9519484,
    0x3FEE9F75E8EC5F74, 0x3FEE9F9A48A58174, 0x3FEE9FEB564267C9, 0x3FEEA0694FDE5D3F,
    0x3FEEA11473EB0187, 0x3FEEA1ED0130C132, 0x3FEEA2F336CF4E62, 0x3FEEA427543E1A12,
    0x3FEEA589994CCE13, 0x3FEEA71A4623C7AD, 0x3FEEA8D99B4492ED, 0x3FEEAAC7D98A6699,
    0x3FEEACE5422AA0DB, 0x3FEEAF3216B5448C, 0x3FEEB1AE99157736, 0x3FEEB45B0B91FFC6,
    0x3FEEB737B0CDC5E5, 0x3FEEBA44CBC8520F, 0x3FEEBD829FDE4E50, 0x3FEEC0F170CA07BA,
    0x3FEEC49182A3F090, 0x3FEEC86319E32323, 0x3FEECC667B5DE565, 0x3FEED09BEC4A2D33,
    0x3FEED503B23E255D, 0x3FEED99E1330B358, 0x3FEEDE6B5579FDBF, 0x3FEEE36BBFD3F37A,
    0x3FEEE89F995AD3AD, 0x3FEEEE07298DB666, 0x3FEEF3A2B84F15FB, 0x3FEEF9728DE5593A,
    0x3FEEFF76F2FB5E47, 0x3FEF05B030A1064A, 0x3FEF0C1E904BC1D2, 0x3FEF12C25BD71E09,
    0x3FEF199BDD85529C, 0x3FEF20AB5FFFD07A, 0x3FEF27F12E57D14B, 0x3FEF2F6D9406E7B5,
    0x3FEF3720DCEF9069, 0x3FEF3F0B555DC3FA, 0x3FEF472D4A07897C, 0x3FEF4F87080D89F2,
    0x3FEF5818DCFBA487, 0x3FEF60E316C98398, 0x3FEF69E603DB3285, 0x3FEF7321F301B460,
    0x3FEF7C97337B9B5F, 0x3FEF864614F5A129, 0x3FEF902EE78B3FF6, 0x3FEF9A51FBC74C83,
    0x3FEFA4AFA2A490DA, 0x3FEFAF482D8E67F1, 0x3FEFBA1BEE615A27, 0x3FEFC52B376BBA97,
    0x3FEFD0765B6E4540, 0x3FEFDBFDAD9CBE14, 0x3FEFE7C1819E90D8, 0x3FEFF3C22B8F71F1,
};
// clang-format on

// ---- what the per-instruction-set kernels share -------------------------------------------

// The grid walk reads its weights from a copy with this many zeros on either side, and
// checks for the end of a side every grid_stride steps: a lane can step at most
// grid_stride - 1 nodes past an end, and index 0 is a zero that finished lanes point at.
constexpr std::size_t grid_stride = 4;
constexpr std::size_t grid_padding = grid_stride + 4;
// The lanes are set up in chunks of this many queries, padded to a multiple of it.
constexpr std::size_t grid_lanes = 32;

struct GridWalk {
    const double* padded_w;  // grid_padding zeros, the n weights, grid_padding zeros
    std::size_t n;
    double q_factor;  // Q = exp(-2 t)
    bool early;       // whether a side may end once its terms have underflowed to zero
};

// Per query, set up by scalar code: s = w_j * g for the nearest node j, g, the first
// factors R and L of the two sides (unused when that side is empty), and the indices of
// the nodes j + 1 and j - 1 in the padded weights.
struct GridLanes {
    const std::int64_t* right_start;
    const std::int64_t* left_start;
    const double* s;
    const double* g;
    const double* right;
    const double* left;
};

constexpr int plain_multiquadric = 0;
constexpr int plain_inverse_multiquadric = 1;
constexpr int plain_linear = 2;

using PlainKernel = void (*)(const double* x, const double* w, std::size_t n, double epsilon,
                             const double* q, double* out, std::size_t count);

struct Kernels {
    void (*exp)(const double* x, double* out, std::size_t count);
    void (*gaussian)(const double* x, const double* w, std::size_t first, std::size_t last,
                     double e2, const double* q, double* out, std::size_t count);
    PlainKernel multiquadric;
    PlainKernel inverse_multiquadric;
    PlainKernel linear;
    void (*grid)(const GridWalk& walk, const GridLanes& lanes, double* out, std::size_t count);
};

// ---- the kernels, once per instruction set ------------------------------------------------

#include "core/rbf_core_simd.inc"

// Lane by lane: what the baseline needs beyond SSE2 and what other processors run.
template <std::size_t W>
struct LaneOps {
    using vd = Vector<double, W>;
    using vu = Vector<std::uint64_t, W>;
    [[gnu::always_inline]] static vd sqrt(vd v) {
#if defined(__SSE2__)
        if constexpr (W == 2) {
            return (vd)_mm_sqrt_pd((__m128d)v);
        }
#endif
        for (std::size_t l = 0; l < W; ++l) {
            v[l] = std::sqrt(v[l]);
        }
        return v;
    }
    [[gnu::always_inline]] static vd gather_d(const double* base, vu idx) {
        vd v;
        for (std::size_t l = 0; l < W; ++l) {
            v[l] = base[idx[l]];
        }
        return v;
    }
    [[gnu::always_inline]] static vu gather_u(const std::uint64_t* base, vu idx) {
        vu v;
        for (std::size_t l = 0; l < W; ++l) {
            v[l] = base[idx[l]];
        }
        return v;
    }
};

// Clang checks a wide vector argument against the calling template, which carries no target
// of its own until it is inlined into an entry, and refuses the gathers' signatures; under
// clang the wider entries load their lanes one by one (the same values, so the same bits).
#if PELUMBRA_ISA_X86 && !defined(__clang__)
// The table loads as gathers. Compiled for their set only and inlined into its entries
// (isa.hpp). The square root is not needed: the kernels that take it are baseline only.
struct Avx2Ops {
    using vd = Vector<double, 4>;
    using vu = Vector<std::uint64_t, 4>;
    PELUMBRA_ISA_TARGET(avx2) static vd gather_d(const double* base, vu idx) {
        return (vd)_mm256_i64gather_pd(base, (__m256i)idx, 8);
    }
    PELUMBRA_ISA_TARGET(avx2) static vu gather_u(const std::uint64_t* base, vu idx) {
        return (vu)_mm256_i64gather_epi64(reinterpret_cast<const long long*>(base), (__m256i)idx,
                                          8);
    }
};
// The masked forms with a zero source: the plain ones start from an undefined register,
// which GCC 12 reports as maybe uninitialised.
struct Avx512Ops {
    using vd = Vector<double, 8>;
    using vu = Vector<std::uint64_t, 8>;
    PELUMBRA_ISA_TARGET(avx512) static vd gather_d(const double* base, vu idx) {
        return (vd)_mm512_mask_i64gather_pd(_mm512_setzero_pd(), 0xFF, (__m512i)idx, base, 8);
    }
    PELUMBRA_ISA_TARGET(avx512) static vu gather_u(const std::uint64_t* base, vu idx) {
        return (vu)_mm512_mask_i64gather_epi64(_mm512_setzero_si512(), 0xFF, (__m512i)idx, base, 8);
    }
};
#else
using Avx2Ops = LaneOps<4>;
using Avx512Ops = LaneOps<8>;
#endif

// The entries of one set. The multiquadric and the inverse multiquadric are bound by
// their square root and division, which take as long per lane in every width: their wider
// variants measured no faster than the baseline (0.94-1.02x), so every set runs the
// baseline's.
#define PELUMBRA_RBF_ENTRIES(SET, LANES, OPS)                                                   \
    PELUMBRA_ISA_ENTRY(SET) void exp_##SET(const double* x, double* out, std::size_t count) {   \
        BatchKernels<LANES, OPS>::batch_exp(x, out, count);                                     \
    }                                                                                           \
    PELUMBRA_ISA_ENTRY(SET)                                                                     \
    void gaussian_##SET(const double* x, const double* w, std::size_t first, std::size_t last,  \
                        double e2, const double* q, double* out, std::size_t count) {           \
        BatchKernels<LANES, OPS>::gaussian_block(x, w, first, last, e2, q, out, count);         \
    }                                                                                           \
    PELUMBRA_ISA_ENTRY(SET)                                                                     \
    void linear_##SET(const double* x, const double* w, std::size_t n, double epsilon,          \
                      const double* q, double* out, std::size_t count) {                        \
        BatchKernels<LANES, OPS>::template plain_kernel<plain_linear>(x, w, n, epsilon, q, out, \
                                                                      count);                   \
    }                                                                                           \
    PELUMBRA_ISA_ENTRY(SET)                                                                     \
    void grid_##SET(const GridWalk& walk, const GridLanes& lanes, double* out,                  \
                    std::size_t count) {                                                        \
        BatchKernels<LANES, OPS>::grid_walk(walk, lanes, out, count);                           \
    }

PELUMBRA_RBF_ENTRIES(baseline, 2, LaneOps<2>)
PELUMBRA_RBF_ENTRIES(avx2, 4, Avx2Ops)
PELUMBRA_RBF_ENTRIES(avx512, 8, Avx512Ops)
#undef PELUMBRA_RBF_ENTRIES

PELUMBRA_ISA_ENTRY(baseline)
void multiquadric(const double* x, const double* w, std::size_t n, double epsilon, const double* q,
                  double* out, std::size_t count) {
    BatchKernels<2, LaneOps<2>>::plain_kernel<plain_multiquadric>(x, w, n, epsilon, q, out, count);
}
PELUMBRA_ISA_ENTRY(baseline)
void inverse_multiquadric(const double* x, const double* w, std::size_t n, double epsilon,
                          const double* q, double* out, std::size_t count) {
    BatchKernels<2, LaneOps<2>>::plain_kernel<plain_inverse_multiquadric>(x, w, n, epsilon, q, out,
                                                                          count);
}

constexpr IsaTable<Kernels> kernel_table{{
    {exp_baseline, gaussian_baseline, multiquadric, inverse_multiquadric, linear_baseline,
     grid_baseline},
    {exp_avx2, gaussian_avx2, multiquadric, inverse_multiquadric, linear_avx2, grid_avx2},
    {exp_avx512, gaussian_avx512, multiquadric, inverse_multiquadric, linear_avx512, grid_avx512},
}};

bool strictly_increasing(std::span<const double> x) {
    for (std::size_t i = 1; i < x.size(); ++i) {
        if (!(x[i] > x[i - 1])) {
            return false;
        }
    }
    return true;
}

// ---- scalar arithmetic shared by the fit, single evaluation and the batch paths ------

// The C library's exp, except that arguments below -1000 give 0.0 without the call: the
// exact value there is below 2^-1442, which any exp rounds to +0. Far nodes of a Gaussian
// all land there, so this skips most calls without changing a bit.
inline double libm_exp(double v) { return (v < -1000.0) ? 0.0 : std::exp(v); }

// The thin-plate kernel, d the signed difference.
inline double thin_plate(double d) { return (d == 0.0) ? 0.0 : (d * d) * std::log(std::fabs(d)); }

// Distinctness in the sense of ==: -0.0 equals 0.0 and a NaN equals nothing. Unsorted
// values are checked through a sorted copy; the order puts every NaN last, which makes it
// a strict weak order, so sorting is defined for any input and equal values end up next
// to each other.
bool all_distinct(std::span<const double> x) {
    const std::size_t n = x.size();
    bool sorted = true;
    for (std::size_t i = 1; i < n; ++i) {
        sorted &= (x[i] >= x[i - 1]);
    }
    std::vector<double> copy;
    if (!sorted) {
        copy.assign(x.begin(), x.end());
        std::sort(copy.begin(), copy.end(), [](double a, double b) {
            if (std::isnan(a)) {
                return false;
            }
            return std::isnan(b) || a < b;
        });
        x = copy;
    }
    for (std::size_t i = 1; i < n; ++i) {
        if (x[i] == x[i - 1]) {
            return false;
        }
    }
    return true;
}

// The number of cells of an n x n matrix of doubles, when that storage can be had: the
// product and its byte size must not overflow, and it must fit into physical memory. A
// system larger than the machine's memory could only be paged (or, where memory is
// overcommitted, end the process when touched) and would take days to solve anyway, so
// it is refused up front rather than allocated.
std::optional<std::size_t> matrix_cells(std::size_t n) {
    const std::size_t limit =
        std::min<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max() / sizeof(double),
                              std::vector<double>().max_size());
    if (n != 0 && n > limit / n) {
        return std::nullopt;
    }
    const std::size_t cells = n * n;
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    // Small systems fit anywhere; ask the system only when it matters.
    if (cells > (std::size_t{1} << 24)) {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long page_size = sysconf(_SC_PAGESIZE);
        if (pages > 0 && page_size > 0) {
            const long double memory =
                static_cast<long double>(pages) * static_cast<long double>(page_size);
            if (static_cast<long double>(cells) * sizeof(double) > memory) {
                return std::nullopt;
            }
        }
    }
#endif
    return cells;
}

// The kernel matrix in square tiles on and above the diagonal. Every off-diagonal value is
// computed once, for i < k, from d = x_i - x_k, stored in row i and mirrored into row k
// while its tile is still in cache (each kernel is even in d bit for bit: it takes |d| or
// d * d, and x_k - x_i is exactly -(x_i - x_k)). Tiles write disjoint entries and read
// only x, so they are shared out among the threads, a contiguous run of tiles each.
// Phi gives the kernel of a Pair of differences lane by lane, each lane the scalar
// sequence (libm per element where the kernel needs exp or log), and of a single one.
constexpr std::size_t fill_tile = 64;

template <class Phi>
void fill_tile_pair(std::span<const double> x, double* a, double diagonal, const Phi& phi,
                    std::size_t ib, std::size_t kb) {
    const std::size_t n = x.size();
    const std::size_t i_end = std::min(ib + fill_tile, n);
    const std::size_t k_end = std::min(kb + fill_tile, n);
    for (std::size_t i = ib; i < i_end; ++i) {
        double* row = a + i * n;
        const double xi = x[i];
        std::size_t k = std::max(kb, i + 1);
        if (kb == ib) {
            row[i] = diagonal;
        }
        for (; k + 2 <= k_end; k += 2) {
            store(row + k, phi(splat<Pair>(xi) - load<Pair>(x.data() + k)));
        }
        for (; k < k_end; ++k) {
            row[k] = phi(xi - x[k]);
        }
    }
    for (std::size_t i = ib; i < i_end; ++i) {
        for (std::size_t k = std::max(kb, i + 1); k < k_end; ++k) {
            a[k * n + i] = a[i * n + k];
        }
    }
}

// ns_per_entry: about what one value costs, for the decision to start threads.
template <class Phi>
void fill_symmetric(std::span<const double> x, double* a, double diagonal, const Phi& phi,
                    double ns_per_entry) {
    const std::size_t n = x.size();
    const std::size_t tiles = (n + fill_tile - 1) / fill_tile;
    const std::size_t pairs = tiles * (tiles + 1) / 2;
    // Pair p in row-major order over the tiles (ib, kb) with ib <= kb.
    const auto body = [&](std::size_t p0, std::size_t p1) -> Status {
        std::size_t ib = 0;
        std::size_t first = 0;  // index of the pair (ib, ib)
        while (first + (tiles - ib) <= p0) {
            first += tiles - ib;
            ++ib;
        }
        std::size_t kb = ib + (p0 - first);
        for (std::size_t p = p0; p < p1; ++p) {
            fill_tile_pair(x, a, diagonal, phi, ib * fill_tile, kb * fill_tile);
            if (++kb == tiles) {
                ++ib;
                kb = ib;
            }
        }
        return {};
    };
    const double ns_per_pair = ns_per_entry * static_cast<double>(fill_tile * fill_tile);
    (void)split_batch(pairs, ns_per_pair, 1, body);
}

// Both triangles row by row, for a kernel cheaper than the mirror's writes across rows: every
// row is written in order once, and phi(x_i - x_k) below the diagonal is the mirrored value
// bit for bit (the kernel is even in d).
template <class Phi>
void fill_rows(std::span<const double> x, double* a, double diagonal, const Phi& phi,
               double ns_per_entry) {
    const std::size_t n = x.size();
    const auto body = [&](std::size_t i0, std::size_t i1) -> Status {
        for (std::size_t i = i0; i < i1; ++i) {
            double* row = a + i * n;
            const double xi = x[i];
            std::size_t k = 0;
            for (; k + 2 <= n; k += 2) {
                store(row + k, phi(splat<Pair>(xi) - load<Pair>(x.data() + k)));
            }
            for (; k < n; ++k) {
                row[k] = phi(xi - x[k]);
            }
            row[i] = diagonal;
        }
        return {};
    };
    (void)split_batch(n, ns_per_entry * static_cast<double>(n), 1, body);
}

// The kernels of a difference d, for one value and for a Pair lane by lane, as
// fill_symmetric takes them; single evaluation takes the scalar forms of all but the
// Gaussian, whose exponent the fit forms in its own order. |d| clears the sign bit, as fabs.
inline Pair magnitude(Pair d) {
    using Bits = Vector<std::uint64_t, 2>;
    return (Pair)((Bits)d & ~Bits{} >> 1);
}
struct FitGaussian {
    double e2;
    double operator()(double d) const { return libm_exp((-d) * (e2 * d)); }
    Pair operator()(Pair d) const {
        Pair v = (-d) * (e2 * d);
        for (std::size_t l = 0; l < 2; ++l) {
            v[l] = libm_exp(v[l]);
        }
        return v;
    }
};
struct MultiquadricKernel {
    double epsilon;
    double operator()(double d) const {
        const double t = epsilon * std::fabs(d);
        return std::sqrt(t * t + 1.0);
    }
    Pair operator()(Pair d) const {
        const Pair t = epsilon * magnitude(d);
        return LaneOps<2>::sqrt(t * t + 1.0);
    }
};
struct InverseMultiquadricKernel {
    double epsilon;
    double operator()(double d) const {
        const double t = epsilon * std::fabs(d);
        return 1.0 / std::sqrt(t * t + 1.0);
    }
    Pair operator()(Pair d) const {
        const Pair t = epsilon * magnitude(d);
        return 1.0 / LaneOps<2>::sqrt(t * t + 1.0);
    }
};
struct ThinPlateKernel {
    double operator()(double d) const { return thin_plate(d); }
    Pair operator()(Pair d) const { return Pair{thin_plate(d[0]), thin_plate(d[1])}; }
};
struct LinearKernel {
    double operator()(double d) const { return std::fabs(d); }
    Pair operator()(Pair d) const { return magnitude(d); }
};

// What one matrix value costs on one core, from the low end of measurements: the
// Gaussian's exp is mostly skipped far from the diagonal.
constexpr double fill_ns_cheap = 0.5;
constexpr double fill_ns_root = 1.5;
constexpr double fill_ns_log = 8.0;

void fill_kernel_matrix(RBFKernel kernel, double epsilon, std::span<const double> x, double* a) {
    // The diagonal is each kernel at 0, but for the Gaussian, whose value there is 1 for every
    // epsilon (its exponent would be NaN for an infinite one).
    const auto fill = [&](const auto& phi, double ns_per_entry) {
        fill_symmetric(x, a, phi(0.0), phi, ns_per_entry);
    };
    // |d| costs less than the mirror's writes across rows.
    const auto fill_by_rows = [&](const auto& phi, double ns_per_entry) {
        fill_rows(x, a, phi(0.0), phi, ns_per_entry);
    };
    switch (kernel) {
        case RBFKernel::Gaussian:
            fill_symmetric(x, a, 1.0, FitGaussian{epsilon * epsilon}, fill_ns_cheap);
            return;
        case RBFKernel::Multiquadric: fill(MultiquadricKernel{epsilon}, fill_ns_root); return;
        case RBFKernel::InverseMultiquadric:
            fill(InverseMultiquadricKernel{epsilon}, fill_ns_root);
            return;
        case RBFKernel::ThinPlateSpline: fill(ThinPlateKernel{}, fill_ns_log); return;
        case RBFKernel::Linear: fill_by_rows(LinearKernel{}, fill_ns_cheap); return;
    }
}

// The weighted sum at one query, as single evaluation defines it.
template <class Phi>
double weighted_sum(std::span<const double> x, std::span<const double> w, double q, Phi phi) {
    double s = 0.0;
    const std::size_t n = x.size();
    for (std::size_t i = 0; i < n; ++i) {
        s = s + w[i] * phi(q - x[i]);
    }
    return s;
}

double single_value(RBFKernel kernel, double epsilon, std::span<const double> x,
                    std::span<const double> w, double q) {
    switch (kernel) {
        case RBFKernel::Gaussian: {
            // At a node the kernel is 1 for every epsilon, as on the fit's diagonal: with an
            // infinite c the product (c * 0) * 0 would be NaN, where the interpolant's value
            // is the node's weight (its y). For finite c the exponent is a zero and exp gives
            // 1.0 anyway.
            const double c = (-epsilon) * epsilon;
            return weighted_sum(x, w, q, [c](double d) {
                const double r = std::fabs(d);
                return (r == 0.0) ? 1.0 : libm_exp((c * r) * r);
            });
        }
        case RBFKernel::Multiquadric: return weighted_sum(x, w, q, MultiquadricKernel{epsilon});
        case RBFKernel::InverseMultiquadric:
            return weighted_sum(x, w, q, InverseMultiquadricKernel{epsilon});
        case RBFKernel::ThinPlateSpline: return weighted_sum(x, w, q, ThinPlateKernel{});
        case RBFKernel::Linear: return weighted_sum(x, w, q, LinearKernel{});
    }
    return 0.0;
}

// ---- the Gaussian on a uniform grid -------------------------------------------------------

struct GridConstants {
    double x0;
    double e2;
    double t;
    double q_factor;
    double inv;
    double a;
    double last;
};

GridConstants grid_constants(double h, double epsilon, double x0, std::size_t n) {
    GridConstants c{};
    c.x0 = x0;
    c.e2 = epsilon * epsilon;
    c.t = (h * c.e2) * h;
    c.q_factor = libm_exp(-2.0 * c.t);
    c.inv = 1.0 / h;
    c.a = (c.e2 + c.e2) * h;
    c.last = static_cast<double>(n - 1);
    return c;
}

// Whether the grid path may serve the Gaussian over these knots, uniform with spacing h.
// The path evaluates every kernel at the ideal position x_j + k h counted from the nearest
// node x_j, not at the stored knot. A knot offset by delta from there has its term changed
// by the factor exp(2 e2 u delta - e2 delta^2) at distance u, which moves the term by at
// most 0.86 epsilon |delta| of its weight (2 e2 u exp(-e2 u^2) peaks at sqrt(2/e) epsilon).
// Offsets between two knots reach twice the largest offset from x_0 + i h, so the path is
// kept where 4 epsilon max|delta| is at most 2^-53 (no term moves by more than that part of
// its weight, a rounding), and in particular wherever the knots lie exactly on the grid:
// there the path keeps its bits. Otherwise the block path serves, whose terms use
// the stored knots. The recurrence's constants must be finite as well.
// The offsets are summed from each spacing's exact error (the spacing rounded, plus the
// rounding error recovered by Knuth's two-sum), so a grid that is exact gives exactly 0.
bool grid_serves(std::span<const double> x, double h, double epsilon) {
    const GridConstants c = grid_constants(h, epsilon, x[0], x.size());
    if (!std::isfinite(c.e2) || !std::isfinite(c.t) || !std::isfinite(c.a) ||
        !std::isfinite(c.q_factor)) {
        return false;
    }
    double offset = 0.0;
    double worst = 0.0;
    for (std::size_t i = 1; i < x.size(); ++i) {
        const double a = x[i];
        const double b = -x[i - 1];
        const double s = a + b;
        const double b_part = s - a;
        const double a_part = s - b_part;
        const double error = (a - a_part) + (b - b_part);
        offset = offset + ((s - h) + error);
        worst = std::max(worst, std::fabs(offset));
        if (!(worst == worst)) {
            return false;
        }
    }
    return worst == 0.0 || 4.0 * epsilon * worst <= 0x1p-53;
}

// The nearest node: round half away from zero, NaN and everything at or below 0 to the
// first node, everything at or above the last index to the last node.
std::size_t nearest_node(const GridConstants& c, double q) {
    const double k = std::round((q - c.x0) * c.inv);
    if (!(k > 0.0)) {
        return 0;
    }
    if (k >= c.last) {
        return static_cast<std::size_t>(c.last);
    }
    return static_cast<std::size_t>(k);
}

// The recurrence at one query exactly as the grid path defines it: the nearest node, then
// the nodes to its right in increasing order, then those to its left in decreasing order.
double grid_value(const GridConstants& c, std::span<const double> x, std::span<const double> w,
                  double q) {
    const std::size_t n = x.size();
    const std::size_t j = nearest_node(c, q);
    const double d = q - x[j];
    const double g = libm_exp((-d) * (c.e2 * d));
    double s = w[j] * g;
    if (j + 1 < n) {
        double r = libm_exp(c.a * d - c.t);
        double big_g = r * g;
        s = s + w[j + 1] * big_g;
        for (std::size_t m = j + 2; m < n; ++m) {
            r = r * c.q_factor;
            big_g = big_g * r;
            s = s + w[m] * big_g;
        }
    }
    if (j > 0) {
        double l = libm_exp((-c.a) * d - c.t);
        double big_g = g;
        for (std::size_t m = j; m-- > 0;) {
            big_g = big_g * l;
            l = l * c.q_factor;
            s = s + w[m] * big_g;
        }
    }
    return s;
}

void gaussian_grid(const Kernels& kernels, double h, double epsilon, std::span<const double> x,
                   std::span<const double> w, const double* q, double* out, std::size_t m) {
    const std::size_t n = x.size();
    // The constants are finite (grid_serves): the lanes' extra steps into the padding then
    // add only zeros.
    const GridConstants c = grid_constants(h, epsilon, x[0], n);
    std::vector<double> padded(n + 2 * grid_padding, 0.0);
    std::copy(w.begin(), w.end(), padded.begin() + static_cast<std::ptrdiff_t>(grid_padding));
    const bool finite_weights =
        std::all_of(w.begin(), w.end(), [](double v) { return std::isfinite(v); });
    const GridWalk walk{padded.data(), n, c.q_factor, finite_weights};

    constexpr std::size_t chunk = 8 * grid_lanes;
    // The chunk's queries, for the fix-up below: out may be q itself (in place).
    double queries[chunk];
    std::int64_t right_start[chunk];
    std::int64_t left_start[chunk];
    double s[chunk];
    double g[chunk];
    double right[chunk];
    double left[chunk];
    const auto padding = static_cast<std::int64_t>(grid_padding);
    for (std::size_t base = 0; base < m; base += chunk) {
        const std::size_t count = std::min(chunk, m - base);
        for (std::size_t p = 0; p < count; ++p) {
            const double v = q[base + p];
            queries[p] = v;
            const std::size_t node = nearest_node(c, v);
            const double d = v - x[node];
            right_start[p] = padding + static_cast<std::int64_t>(node) + 1;
            left_start[p] = padding + static_cast<std::int64_t>(node) - 1;
            g[p] = libm_exp((-d) * (c.e2 * d));
            s[p] = w[node] * g[p];
            right[p] = (node + 1 < n) ? libm_exp(c.a * d - c.t) : 0.0;
            left[p] = (node > 0) ? libm_exp((-c.a) * d - c.t) : 0.0;
        }
        // Spare lanes repeat the last query; their results are not stored.
        for (std::size_t p = count; p % grid_lanes != 0; ++p) {
            right_start[p] = right_start[count - 1];
            left_start[p] = left_start[count - 1];
            s[p] = s[count - 1];
            g[p] = g[count - 1];
            right[p] = right[count - 1];
            left[p] = left[count - 1];
        }
        kernels.grid(walk, GridLanes{right_start, left_start, s, g, right, left}, out + base,
                     count);
        // Where a walk ended early, terms w * 0 were left out; they can only change the
        // sign of a zero sum, so such sums are walked in full.
        for (std::size_t p = 0; p < count; ++p) {
            if (out[base + p] == 0.0) {
                out[base + p] = grid_value(c, x, w, queries[p]);
            }
        }
    }
}

// ---- the Gaussian without a grid ---------------------------------------------------------

// Where a node lies at least this far from a query, the exponent (-d) * (e2 * d) is below
// -800 even after rounding, and the batch exp of anything below -746 is exactly +0.
constexpr double negligible_exponent = 800.0;

// The block path. Terms that are exactly +0 change nothing: w * (+0) is a zero, and
// adding a zero to a sum that started at +0.0 leaves it as it is (such a sum is never -0).
// So when the weights are finite and the nodes increasing, each group of nearby queries
// only needs the nodes within the distance where the kernel can still be nonzero, found
// by binary search; the remaining terms keep their node order. The queries are visited in
// sorted order so that each group is close together; the result of every query is the
// full sum's, whichever group it is computed in.
void gaussian_blocks(const Kernels& kernels, std::span<const double> x, std::span<const double> w,
                     double e2, const double* q, double* out, std::size_t count) {
    const std::size_t n = x.size();
    if (count == 0) {
        return;
    }
    const double radius = std::sqrt(negligible_exponent / e2);
    const bool windowed =
        std::isfinite(e2) && e2 > 0.0 && std::isfinite(radius) &&
        2.0 * radius < x.back() - x.front() && strictly_increasing(x) &&
        std::all_of(w.begin(), w.end(), [](double v) { return std::isfinite(v); });
    if (!windowed) {
        kernels.gaussian(x.data(), w.data(), 0, n, e2, q, out, count);
        return;
    }
    // Sorted positions, NaN last (a strict weak order, so any NaN is harmless).
    std::vector<std::size_t> order(count);
    for (std::size_t p = 0; p < count; ++p) {
        order[p] = p;
    }
    const auto before = [q](std::size_t a, std::size_t b) {
        if (std::isnan(q[a])) {
            return false;
        }
        return std::isnan(q[b]) || q[a] < q[b];
    };
    if (!std::is_sorted(order.begin(), order.end(), before)) {
        std::sort(order.begin(), order.end(), before);
    }
    constexpr std::size_t chunk = grid_lanes;
    double qs[chunk];
    double results[chunk];
    for (std::size_t base = 0; base < count; base += chunk) {
        const std::size_t size = std::min(chunk, count - base);
        for (std::size_t k = 0; k < size; ++k) {
            qs[k] = q[order[base + k]];
        }
        std::size_t first = 0;
        std::size_t last = n;
        const double low = qs[0];
        const double high = qs[size - 1];
        // A NaN query (sorted last) needs every node to come out NaN.
        if (!std::isnan(high)) {
            first = static_cast<std::size_t>(std::lower_bound(x.begin(), x.end(), low - radius) -
                                             x.begin());
            last = static_cast<std::size_t>(std::upper_bound(x.begin(), x.end(), high + radius) -
                                            x.begin());
        }
        kernels.gaussian(x.data(), w.data(), first, std::max(first, last), e2, qs, results, size);
        for (std::size_t k = 0; k < size; ++k) {
            out[order[base + k]] = results[k];
        }
    }
}

// ---- derivatives and integrals -----------------------------------------------------------
//
// Every term is differentiated or integrated in the signed difference d = q - x_i. Where a
// kernel has no derivative at its own centre (d = 0), the term takes these values:
// - linear, order 1: 0, the mean of the one-sided slopes -1 and 1 (the kink of |d|);
//   orders 2 and above: 0 everywhere, the centre included;
// - thin-plate spline, order 1: 0, the derivative's true value there; order 2: -inf, the
//   limit from both sides (2 ln r + 3); order 3: NaN, the one-sided limits being -inf and
//   +inf. A sum with such a term is then +-inf or NaN, as the model has no such
//   derivative at its centres.
// The Gaussian's derivatives come from the Hermite recurrence D_(k+1) = -2 e2 (d D_k +
// k D_(k-1)), D_k exp(-e2 d^2) being the k-th derivative; high orders overflow to inf or NaN.

constexpr double half_sqrt_pi = 0.88622692545275801365;  // sqrt(pi) / 2

double gaussian_derivative(double epsilon, std::span<const double> x, std::span<const double> w,
                           double q, std::size_t order) {
    const double c = (-epsilon) * epsilon;
    const double m = c + c;
    return weighted_sum(x, w, q, [c, m, order](double d) {
        const double r = std::fabs(d);
        const double g = (r == 0.0) ? 1.0 : libm_exp((c * r) * r);
        double previous = 1.0;
        double current = m * d;
        for (std::size_t k = 1; k < order; ++k) {
            const double next = m * (d * current + static_cast<double>(k) * previous);
            previous = current;
            current = next;
        }
        return current * g;
    });
}

// The multiquadric's derivatives through t = epsilon d and R = 1 / sqrt(t^2 + 1), grouped
// so that t R (at most 1) stands in for t: nothing overflows before the value itself does.
double multiquadric_derivative(double epsilon, std::span<const double> x, std::span<const double> w,
                               double q, std::size_t order) {
    const double e2 = epsilon * epsilon;
    switch (order) {
        case 1:
            return weighted_sum(x, w, q, [epsilon](double d) {
                const double t = epsilon * d;
                return epsilon * (t / std::sqrt(t * t + 1.0));
            });
        case 2:
            return weighted_sum(x, w, q, [epsilon, e2](double d) {
                const double t = epsilon * d;
                const double r = 1.0 / std::sqrt(t * t + 1.0);
                return e2 * (r * (r * r));
            });
        default:
            return weighted_sum(x, w, q, [epsilon, e2](double d) {
                const double t = epsilon * d;
                const double r = 1.0 / std::sqrt(t * t + 1.0);
                const double r2 = r * r;
                return ((-3.0 * e2) * epsilon) * ((t * r) * (r2 * r2));
            });
    }
}

double inverse_multiquadric_derivative(double epsilon, std::span<const double> x,
                                       std::span<const double> w, double q, std::size_t order) {
    const double e2 = epsilon * epsilon;
    switch (order) {
        case 1:
            return weighted_sum(x, w, q, [epsilon](double d) {
                const double t = epsilon * d;
                const double r = 1.0 / std::sqrt(t * t + 1.0);
                return (-epsilon) * ((t * r) * (r * r));
            });
        case 2:
            return weighted_sum(x, w, q, [epsilon, e2](double d) {
                const double t = epsilon * d;
                const double r = 1.0 / std::sqrt(t * t + 1.0);
                const double tr = t * r;
                const double r2 = r * r;
                return e2 * ((2.0 * (tr * tr) - r2) * (r2 * r));
            });
        default:
            return weighted_sum(x, w, q, [epsilon, e2](double d) {
                const double t = epsilon * d;
                const double r = 1.0 / std::sqrt(t * t + 1.0);
                const double tr = t * r;
                const double r2 = r * r;
                return ((3.0 * e2) * epsilon) * ((tr * (3.0 * r2 - 2.0 * (tr * tr))) * (r2 * r2));
            });
    }
}

double thin_plate_derivative(std::span<const double> x, std::span<const double> w, double q,
                             std::size_t order) {
    switch (order) {
        case 1:
            return weighted_sum(x, w, q, [](double d) {
                return (d == 0.0) ? 0.0 : d * (2.0 * std::log(std::fabs(d)) + 1.0);
            });
        case 2:
            // log(0) is -inf: the limit at the centre.
            return weighted_sum(x, w, q,
                                [](double d) { return 2.0 * std::log(std::fabs(d)) + 3.0; });
        default:
            return weighted_sum(x, w, q, [](double d) { return (d == 0.0) ? quiet_nan : 2.0 / d; });
    }
}

double linear_derivative(std::span<const double> x, std::span<const double> w, double q,
                         std::size_t order) {
    if (order == 1) {
        return weighted_sum(x, w, q, [](double d) {
            const double v = (d > 0.0) ? 1.0 : (d < 0.0) ? -1.0 : 0.0;
            return (d != d) ? d : v;
        });
    }
    return weighted_sum(x, w, q, [](double d) { return (d != d) ? d : 0.0; });
}

// One derivative of order at least 1 (checked by derivative_order_serves), NaN not settled.
double derivative_value(RBFKernel kernel, double epsilon, std::span<const double> x,
                        std::span<const double> w, double q, std::size_t order) {
    switch (kernel) {
        case RBFKernel::Gaussian: return gaussian_derivative(epsilon, x, w, q, order);
        case RBFKernel::Multiquadric: return multiquadric_derivative(epsilon, x, w, q, order);
        case RBFKernel::InverseMultiquadric:
            return inverse_multiquadric_derivative(epsilon, x, w, q, order);
        case RBFKernel::ThinPlateSpline: return thin_plate_derivative(x, w, q, order);
        case RBFKernel::Linear: return linear_derivative(x, w, q, order);
    }
    return 0.0;
}

Status derivative_order_serves(RBFKernel kernel, std::size_t order) {
    if (kernel == RBFKernel::Gaussian) {
        if (order > rbf_gaussian_max_order) {
            return fail(
                Message{"RBF derivatives of the gaussian kernel are available up to order " +
                        format_count(rbf_gaussian_max_order)});
        }
    } else if (kernel != RBFKernel::Linear && order > 3) {
        return fail(
            Message{"RBF derivatives of order above 3 are available for the gaussian and linear "
                    "kernels only"});
    }
    return {};
}

// Phi(hi) - Phi(lo) for the antiderivative Phi of one kernel in the signed difference.
double antiderivative_difference(RBFKernel kernel, double epsilon, double hi, double lo) {
    switch (kernel) {
        case RBFKernel::Gaussian: {
            // sqrt(pi) / (2 epsilon) erf(epsilon d); on one side of the centre the tails
            // erfc are subtracted instead, which keeps far intervals' small areas accurate.
            const double zh = epsilon * hi;
            const double zl = epsilon * lo;
            double e;
            if (zl >= 0.0 && zh >= 0.0) {
                e = std::erfc(zl) - std::erfc(zh);
            } else if (zl <= 0.0 && zh <= 0.0) {
                e = std::erfc(-zh) - std::erfc(-zl);
            } else {
                e = std::erf(zh) - std::erf(zl);
            }
            return (half_sqrt_pi / epsilon) * e;
        }
        case RBFKernel::Multiquadric: {
            const auto phi = [epsilon](double d) {
                const double t = epsilon * d;
                return 0.5 * (d * std::sqrt(t * t + 1.0) + std::asinh(t) / epsilon);
            };
            return phi(hi) - phi(lo);
        }
        case RBFKernel::InverseMultiquadric:
            return (std::asinh(epsilon * hi) - std::asinh(epsilon * lo)) / epsilon;
        case RBFKernel::ThinPlateSpline: {
            const auto phi = [](double d) {
                return (d == 0.0) ? 0.0
                                  : ((d * d) * d) * (std::log(std::fabs(d)) / 3.0 - 1.0 / 9.0);
            };
            return phi(hi) - phi(lo);
        }
        case RBFKernel::Linear: return 0.5 * (hi * std::fabs(hi) - lo * std::fabs(lo));
    }
    return 0.0;
}

}  // namespace

// ---- instruction sets -----------------------------------------------------------------

namespace rbf_detail {

void batch_exp(Isa isa, std::span<const double> x, std::span<double> out) noexcept {
    kernel_table[isa].exp(x.data(), out.data(), std::min(x.size(), out.size()));
}

}  // namespace rbf_detail

// ---- RBFCore ----------------------------------------------------------------------------

Status RBFCore::check_parameters(double epsilon) {
    // NaN is not positive: a fit with it would report success with NaN weights. +inf passes
    // and gives each kernel's limit.
    if (!(epsilon > 0.0)) {
        return fail_with(message_epsilon_not_positive);
    }
    return {};
}

Result<RBFCore> RBFCore::create(RBFKernel kernel, double epsilon) {
    if (Status checked = check_parameters(epsilon); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return RBFCore(kernel, epsilon);
}

Result<RBFCore> RBFCore::create(std::string_view kernel_name, double epsilon) {
    const Result<RBFKernel> kernel = parse_rbf_kernel(kernel_name);
    if (!kernel.has_value()) {
        return std::unexpected(kernel.error());
    }
    return create(*kernel, epsilon);
}

Result<RBFCore> RBFCore::create(std::uint32_t kernel_id, double epsilon) {
    const std::optional<RBFKernel> kernel = rbf_kernel_from_id(kernel_id);
    if (!kernel) {
        return fail_with(message_unknown_kernel_id);
    }
    return create(*kernel, epsilon);
}

Status RBFCore::check_centres(std::span<const double> x, std::size_t other_len,
                              std::string_view other_name, std::string_view empty_name) {
    if (Status paired = check_paired(x.size(), other_len, other_name, empty_name); !paired) {
        return paired;
    }
    if (!all_distinct(x)) {
        return fail(NotDistinct{"x values"});
    }
    return {};
}

void RBFCore::adopt(std::vector<double> x, std::vector<double> weights) noexcept {
    const std::optional<double> spacing = core::uniform_spacing(x);
    const bool grid =
        spacing && kernel_ == RBFKernel::Gaussian && grid_serves(x, *spacing, epsilon_);

    uniform_spacing_ = spacing;
    grid_path_ = grid;
    x_values_ = std::move(x);
    weights_ = std::move(weights);
    fitted_ = true;
}

Status RBFCore::fit(std::vector<double> x, std::vector<double> y) {
    if (Status checked = check_centres(x, y.size(), "y", "x and y"); !checked) {
        return checked;
    }
    const std::size_t n = x.size();
    const std::optional<std::size_t> cells = matrix_cells(n);
    if (!cells) {
        return fail(Message{"Too many points for the dense kernel matrix: " + format_count(n)});
    }
    // Every entry is written by the fill, so the table starts uninitialised: zeroing it
    // first would touch every page on one thread before the fill touches them on all.
    DoubleTable matrix(*cells);
    fill_kernel_matrix(kernel_, epsilon_, x, matrix.data());
    Result<std::vector<double>> solved =
        solve_linear_system_gaussian_in_place(matrix, std::move(y));
    if (!solved.has_value()) {
        return std::unexpected(std::move(solved.error()));
    }
    adopt(std::move(x), std::move(*solved));
    return {};
}

Result<double> RBFCore::evaluate_single(double q) const {
    if (!fitted_) {
        return fail(NotFitted{fit_hint});
    }
    return settled_nan(single_value(kernel_, epsilon_, x_values_, weights_, q));
}

namespace {

// What a batch point costs for each kernel term, from the low end of measurements, so that
// a batch is split only where the threads surely pay.
constexpr double rbf_vector_ns_per_term = 1.0;
constexpr double rbf_single_ns_per_term = 3.0;
constexpr double rbf_derivative_ns_per_term = 2.0;
// A point's share of sorting its chunk and finding its group's window.
constexpr double rbf_window_ns_per_point = 20.0;

// The estimate for a value batch. The Gaussian's paths only visit the nodes within the
// distance where its kernel can be nonzero (both paths stop there), about that window's
// share of the nodes when the knots spread evenly.
double batch_ns_per_point(RBFKernel kernel, double e2, std::span<const double> x) {
    const auto n = static_cast<double>(x.size());
    switch (kernel) {
        case RBFKernel::Gaussian: {
            if (!std::isfinite(e2)) {
                return rbf_single_ns_per_term * n;
            }
            const double radius = std::sqrt(negligible_exponent / e2);
            const double span = x.back() - x.front();
            double terms = n;
            if (span > 0.0 && 2.0 * radius < span) {
                terms = std::min(n, n * (2.0 * radius / span) + 1.0);
            }
            return rbf_vector_ns_per_term * terms + rbf_window_ns_per_point;
        }
        case RBFKernel::Multiquadric:
        case RBFKernel::InverseMultiquadric:
        case RBFKernel::Linear: return rbf_vector_ns_per_term * n;
        case RBFKernel::ThinPlateSpline: return rbf_single_ns_per_term * n;
    }
    return rbf_vector_ns_per_term * n;
}

}  // namespace

Status RBFCore::fill_many(std::span<const double> qs, std::span<double> out) const {
    return fill_many_on(widest_isa(), qs, out);
}

Status RBFCore::fill_many_on(Isa isa, std::span<const double> qs, std::span<double> out) const {
    if (auto settled =
            open_batch(fitted_, fit_hint, qs.size(), out.size(), BatchOrder::lengths_first)) {
        return *settled;
    }
    const Kernels& kernels = kernel_table[isa];
    const double* x = x_values_.data();
    const double* w = weights_.data();
    const std::size_t n = x_values_.size();
    const double e2 = epsilon_ * epsilon_;
    // Chunks of whole blocks of the widest schedule any path keeps (the grid's setup runs
    // 8 * grid_lanes queries at a time, the block path groups of four), so every chunk but
    // the last is all whole blocks, and the last ends where the batch ends.
    constexpr std::size_t grain = 8 * grid_lanes;
    return split_batch(qs.size(), batch_ns_per_point(kernel_, e2, x_values_), grain,
                       [&](std::size_t begin, std::size_t end) -> Status {
                           const std::size_t m = end - begin;
                           const double* q = qs.data() + begin;
                           double* o = out.data() + begin;
                           const auto each_single = [&] {
                               for (std::size_t p = 0; p < m; ++p) {
                                   o[p] =
                                       single_value(kernel_, epsilon_, x_values_, weights_, q[p]);
                               }
                           };
                           switch (kernel_) {
                               case RBFKernel::Gaussian:
                                   if (!std::isfinite(e2)) {
                                       // An epsilon whose square overflows (or NaN): every off-node
                                       // kernel is 0, and the exponents of both batch paths would
                                       // meet inf * 0 and inf - inf where single evaluation has the
                                       // limits.
                                       each_single();
                                   } else if (grid_path_) {
                                       gaussian_grid(kernels, *uniform_spacing_, epsilon_,
                                                     x_values_, weights_, q, o, m);
                                   } else {
                                       // Every query, the last few of a batch too, by the block
                                       // formula (its kernel pads a partial vector), so that a
                                       // query's bits do not depend on where it stands in the
                                       // batch.
                                       gaussian_blocks(kernels, x_values_, weights_, e2, q, o, m);
                                   }
                                   break;
                               case RBFKernel::Multiquadric:
                                   kernels.multiquadric(x, w, n, epsilon_, q, o, m);
                                   break;
                               case RBFKernel::InverseMultiquadric:
                                   kernels.inverse_multiquadric(x, w, n, epsilon_, q, o, m);
                                   break;
                               case RBFKernel::Linear:
                                   kernels.linear(x, w, n, epsilon_, q, o, m);
                                   break;
                               case RBFKernel::ThinPlateSpline: each_single(); break;
                           }
                           // The one place where a batch's NaNs are settled, whichever path made
                           // them.
                           for (std::size_t p = 0; p < m; ++p) {
                               o[p] = settled_nan(o[p]);
                           }
                           return {};
                       });
}

Result<double> RBFCore::derivative_at(double q, std::size_t order) const {
    if (auto serves = derivative_order_serves(kernel_, order); !serves) {
        return std::unexpected(std::move(serves.error()));
    }
    return settled_nan(derivative_value(kernel_, epsilon_, x_values_, weights_, q, order));
}

Status RBFCore::fill_derivative_many(std::span<const double> qs, std::size_t order,
                                     std::span<double> out) const {
    // An empty batch still has its order checked: only a failure settles the call here.
    if (auto settled = open_derivative_batch(*this, fitted_, fit_hint, qs, order, out,
                                             BatchOrder::lengths_first);
        settled && (order == 0 || !*settled)) {
        return *settled;
    }
    if (auto serves = derivative_order_serves(kernel_, order); !serves) {
        return serves;
    }
    // Each query by the single-point formula: reading q[p] before writing out[p] makes
    // out == qs safe.
    const double per_point = rbf_derivative_ns_per_term * static_cast<double>(x_values_.size()) *
                             static_cast<double>(std::min<std::size_t>(order, 8));
    return fill_chunks(qs, out, per_point, 1, [&](std::span<const double> q, std::span<double> o) {
        for (std::size_t p = 0; p < q.size(); ++p) {
            o[p] =
                settled_nan(derivative_value(kernel_, epsilon_, x_values_, weights_, q[p], order));
        }
    });
}

Result<double> RBFCore::integrate(double a, double b) const {
    if (!fitted_) {
        return fail(NotFitted{fit_hint});
    }
    return settled_signed_integral(a, b, [this](double lo, double hi) {
        double total = 0.0;
        for (std::size_t i = 0; i < x_values_.size(); ++i) {
            const double xi = x_values_[i];
            total = total +
                    weights_[i] * antiderivative_difference(kernel_, epsilon_, hi - xi, lo - xi);
        }
        return settled_nan(total);
    });
}

Status RBFCore::restore(std::vector<double> x, std::vector<double> weights) {
    if (Status checked = check_centres(x, weights.size(), "weights", "x and weights"); !checked) {
        return checked;
    }
    adopt(std::move(x), std::move(weights));
    return {};
}
}  // namespace pelumbra::core
