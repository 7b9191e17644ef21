// The instruction sets the batch kernels are compiled for, and the one way to build them.
//
// The shipped code targets baseline x86-64 (SSE2); the wider sets exist only inside the
// kernels compiled for them and are chosen at run time when the processor (and the
// operating system) supports them. A kernel is written once, as a template over its
// vector width (simd.hpp), and instantiated by one entry function per instruction set:
//
//     PELUMBRA_ISA_ENTRY(avx2) void kernel_avx2(...) { Kernel<4>::run(...); }
//
// The entry carries the instruction set and `flatten`, which inlines every helper into
// it, so the whole body is compiled for that set. A helper that needs the set's own
// intrinsics carries PELUMBRA_ISA_TARGET(set) and no always_inline: compiled on its own it
// stays a call, and flatten inlines it where the entry's set matches. The entries go
// into an IsaTable, which hands out the one for a chosen or the widest supported set.
// Every lane runs the scalar sequence (simd.hpp), so every set gives the same bits, and
// the tests compare each supported set against the others.
#pragma once

#include <cstddef>

namespace pelumbra::core {

enum class Isa { baseline, avx2, avx512 };

inline constexpr std::size_t isa_count = 3;
inline constexpr Isa every_isa[isa_count] = {Isa::baseline, Isa::avx2, Isa::avx512};

inline constexpr const char* isa_names[isa_count] = {"baseline", "avx2", "avx512"};

constexpr const char* isa_name(Isa isa) noexcept {
    return isa_names[static_cast<std::size_t>(isa)];
}

#if defined(__x86_64__) || defined(__i386__)
#define PELUMBRA_ISA_X86 1
#define PELUMBRA_ISA_TARGET_baseline
#define PELUMBRA_ISA_TARGET_avx2 gnu::target("avx2")
#define PELUMBRA_ISA_TARGET_avx512 gnu::target("avx512f")
#else
// Elsewhere the wider entries are compiled for the baseline and never chosen.
#define PELUMBRA_ISA_X86 0
#define PELUMBRA_ISA_TARGET_baseline
#define PELUMBRA_ISA_TARGET_avx2
#define PELUMBRA_ISA_TARGET_avx512
#endif

// The attributes of a helper compiled for one set, and of an entry function.
#define PELUMBRA_ISA_TARGET(set) [[PELUMBRA_ISA_TARGET_##set]]
#define PELUMBRA_ISA_ENTRY(set) [[PELUMBRA_ISA_TARGET_##set]] [[gnu::flatten]]

// Whether the processor runs the set. Asked once per process.
inline bool isa_supported(Isa isa) noexcept {
#if PELUMBRA_ISA_X86
    static const bool supported[isa_count] = {
        true,
        (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0),
        (__builtin_cpu_init(), __builtin_cpu_supports("avx512f") != 0),
    };
    return supported[static_cast<std::size_t>(isa)];
#else
    return isa == Isa::baseline;
#endif
}

// The widest supported set: the one the batch paths use.
inline Isa widest_isa() noexcept {
    static const Isa widest = isa_supported(Isa::avx512) ? Isa::avx512
                              : isa_supported(Isa::avx2) ? Isa::avx2
                                                         : Isa::baseline;
    return widest;
}

// One entry per set, in the order of Isa. A set the processor lacks is never handed out:
// asking for it gives the baseline entry.
template <class Entry>
struct IsaTable {
    Entry entries[isa_count];

    const Entry& operator[](Isa isa) const noexcept {
        return entries[static_cast<std::size_t>(isa_supported(isa) ? isa : Isa::baseline)];
    }
    const Entry& widest() const noexcept { return (*this)[widest_isa()]; }
};

}  // namespace pelumbra::core
