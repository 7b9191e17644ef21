// Vectors for the batch paths, and the two rules that let a batch promise single
// evaluation's bits.
//
// Every lane runs the scalar IEEE sequence, in the same order. A vector operation is one
// IEEE operation per lane, on the operands the scalar code would use, with nothing fused
// (contraction is off) and nothing reassociated across lanes or steps; the width, the
// grouping of queries into vectors and the instruction set then change no result. Code
// that vectorises a scalar loop keeps the loop's operation order element by element, and
// where lanes must diverge (a hit, an early end) it computes on and selects afterwards,
// as the scalar code's result would come out.
//
// Every NaN result leaves a core as one quiet NaN (settled_nan). Which NaN an operation
// with two NaN operands passes on depends on their order, and compilers order the
// operands of a commutative operation as they like, differently in scalar and in vector
// code; so batches could otherwise differ from single evaluation in a NaN's sign or
// payload.
//
// The types are GCC's generic vectors: the compiler lowers them to whatever the function's
// instruction set offers (two SSE2 registers for four lanes on baseline x86-64), so one
// body serves every width; isa.hpp compiles such bodies once per instruction set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

namespace pelumbra::core {

// The one NaN every core leaves, also for the results that are NaN by definition.
inline constexpr double quiet_nan = std::numeric_limits<double>::quiet_NaN();

inline double settled_nan(double v) noexcept { return v == v ? v : quiet_nan; }

template <class T, std::size_t Lanes>
struct VectorOf;

#define PELUMBRA_VECTOR_OF(T, LANES)                                    \
    template <>                                                         \
    struct VectorOf<T, LANES> {                                         \
        typedef T type __attribute__((vector_size(LANES * sizeof(T)))); \
    };
PELUMBRA_VECTOR_OF(double, 2)
PELUMBRA_VECTOR_OF(double, 4)
PELUMBRA_VECTOR_OF(double, 8)
PELUMBRA_VECTOR_OF(std::uint64_t, 2)
PELUMBRA_VECTOR_OF(std::uint64_t, 4)
PELUMBRA_VECTOR_OF(std::uint64_t, 8)
PELUMBRA_VECTOR_OF(std::int64_t, 2)
PELUMBRA_VECTOR_OF(std::int64_t, 4)
PELUMBRA_VECTOR_OF(std::int64_t, 8)
#undef PELUMBRA_VECTOR_OF

// Lanes of T side by side; comparisons give Vector<std::int64_t, Lanes> masks (all ones
// where true).
template <class T, std::size_t Lanes>
using Vector = typename VectorOf<T, Lanes>::type;

// Two doubles: one SSE2 register, which every x86-64 has.
using Pair = Vector<double, 2>;

template <class V>
using LaneOf = std::remove_cvref_t<decltype(std::declval<V>()[0])>;

template <class V>
inline constexpr std::size_t lanes_of = sizeof(V) / sizeof(LaneOf<V>);

// For a unit that handles vectors wider than the baseline's, after its includes. They only
// ever live inside inlined bodies (in an entry compiled for an instruction set that has
// them, isa.hpp, or as several baseline registers), never crossing a call, so GCC's note
// that passing them changes the calling convention does not apply. It is silenced for the whole
// unit because GCC issues it where it expands a function, which can be the unit's end.
#define PELUMBRA_WIDE_VECTOR_UNIT _Pragma("GCC diagnostic ignored \"-Wpsabi\"")

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

// Loads and stores through memcpy: the caller's arrays need no vector alignment, and a
// batch whose output is its input reads a vector before it writes it.
template <class V>
[[gnu::always_inline]] inline V load(const LaneOf<V>* p) noexcept {
    V v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

template <class V>
[[gnu::always_inline]] inline void store(LaneOf<V>* p, const V& v) noexcept {
    __builtin_memcpy(p, &v, sizeof v);
}

template <class V, std::size_t... L>
[[gnu::always_inline]] inline V splat_lanes(LaneOf<V> c, std::index_sequence<L...>) noexcept {
    return V{((void)L, c)...};
}

// c in every lane. Doubles as one broadcast (lane stores would become one insertion each
// in AVX-512 code); integers lane by lane, which GCC 12 folds less eagerly: its constant
// integer vectors, compared in an AVX-512 entry, crash the compiler (do_store_flag).
template <class V>
[[gnu::always_inline]] inline V splat(LaneOf<V> c) noexcept {
    if constexpr (std::is_floating_point_v<LaneOf<V>>) {
        return splat_lanes<V>(c, std::make_index_sequence<lanes_of<V>>{});
    } else {
        V v;
        for (std::size_t l = 0; l < lanes_of<V>; ++l) {
            v[l] = c;
        }
        return v;
    }
}

// settled_nan lane by lane.
template <class V>
    requires(!std::is_arithmetic_v<V>)
[[gnu::always_inline]] inline V settled_nan(const V& v) noexcept {
    return (v == v) ? v : splat<V>(quiet_nan);
}

#pragma GCC diagnostic pop

}  // namespace pelumbra::core
