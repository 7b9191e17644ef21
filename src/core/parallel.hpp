// Large batches on every core the process may run on. A batch is cut into contiguous chunks,
// one per usable CPU, each evaluated by the same code a single thread would run on it; every
// point's result depends on that point alone (and on a chunking the cores align to their own
// block sizes), so the bits are those of one thread. Threads are started for the call and
// joined before it returns: no pool survives a call, so nothing can go wrong across fork().
#pragma once

#include <cstddef>
#include <utility>

#include "core/core_error.hpp"

namespace pelumbra::core {

// A chunk's work: evaluate points [begin, end). What it throws (an allocation failure) reaches
// the caller of run_chunks as if the chunk had run on the caller's thread.
using ChunkFn = Status (*)(const void* context, std::size_t begin, std::size_t end);

// How many CPUs this process may run on (its affinity mask), at least 1.
std::size_t usable_cpus() noexcept;

// Below this much estimated work a batch runs on the calling thread: starting and joining a
// thread costs some tens of microseconds, which then stays under 5 % of the batch.
inline constexpr double parallel_threshold_ns = 1.0e6;

// Runs fn over [0, m) in chunks whose boundaries are multiples of `grain`, on up to
// usable_cpus() threads (the caller's thread takes the first chunk) when m points of about
// ns_per_point each are worth it. A thread that cannot be started leaves its chunk to the
// caller's thread. Returns the failure of the lowest failing chunk, or throws what it threw,
// as a single thread that stops at its first failure would.
Status run_chunks(std::size_t m, double ns_per_point, std::size_t grain, ChunkFn fn,
                  const void* context);

// The same with any callable `Status(std::size_t begin, std::size_t end)`.
template <class Body>
Status split_batch(std::size_t m, double ns_per_point, std::size_t grain, const Body& body) {
    if (static_cast<double>(m) * ns_per_point < parallel_threshold_ns) {
        return body(std::size_t{0}, m);
    }
    return run_chunks(
        m, ns_per_point, grain,
        [](const void* context, std::size_t begin, std::size_t end) -> Status {
            return (*static_cast<const Body*>(context))(begin, end);
        },
        &body);
}

}  // namespace pelumbra::core
