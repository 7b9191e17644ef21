// The allocator of the large tables a fit builds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace pelumbra::core {

// Asks for huge pages over the whole huge pages inside [p, p + bytes); a hint only.
inline void advise_huge_pages(void* p, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge_page = std::uintptr_t{1} << 21;
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + huge_page - 1) & ~(huge_page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(huge_page - 1);
    if (end > begin) {
        // The result is ignored: a kernel without the feature keeps ordinary pages.
        (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
#else
    (void)p;
    (void)bytes;
#endif
}

// The allocator of tables that a fit sizes and then fills at once. New elements are left
// uninitialised (plain default-initialisation), so the table is written once rather than
// zeroed first. A large table is placed on huge-page boundaries and the kernel is asked to
// back it with huge pages where it supports that: filling fresh memory otherwise costs one
// page fault per 4 KiB, as much time as the fit's arithmetic at 10^6 points. The hint
// changes no value; where it is refused the table simply lives in ordinary pages.
template <class T>
struct TableAllocator {
    using value_type = T;

    TableAllocator() noexcept = default;
    template <class U>
    TableAllocator(const TableAllocator<U>&) noexcept {}

    static constexpr std::size_t huge_page = std::size_t{1} << 21;
    static constexpr std::size_t large = std::size_t{4} << 20;

    std::size_t max_size() const noexcept {
        return static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(T);
    }

    T* allocate(std::size_t count) {
        if (count > max_size()) {
            throw std::bad_array_new_length();
        }
        const std::size_t bytes = count * sizeof(T);
        if (bytes < large) {
            return std::allocator<T>().allocate(count);
        }
        void* p = ::operator new(bytes, std::align_val_t{huge_page});
        advise_huge_pages(p, bytes);
        return static_cast<T*>(p);
    }

    void deallocate(T* p, std::size_t count) noexcept {
        const std::size_t bytes = count * sizeof(T);
        if (bytes < large) {
            std::allocator<T>().deallocate(p, count);
            return;
        }
        ::operator delete(p, bytes, std::align_val_t{huge_page});
    }

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    friend bool operator==(const TableAllocator&, const TableAllocator&) noexcept { return true; }
};

// A table of doubles a fit sizes and fills.
using DoubleTable = std::vector<double, TableAllocator<double>>;

}  // namespace pelumbra::core
