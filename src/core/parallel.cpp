#include "core/parallel.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <exception>

namespace pelumbra::core {
namespace {

// More chunks than this gain nothing on the machines the library serves and would only add
// start-up cost; the array of them stays on the stack.
constexpr std::size_t max_threads = 64;

struct Chunk {
    ChunkFn fn;
    const void* context;
    std::size_t begin;
    std::size_t end;
    Status status;
    std::exception_ptr thrown;
};

void* run_chunk(void* argument) noexcept {
    auto* chunk = static_cast<Chunk*>(argument);
    // An exception must not leave a thread's start routine. It is kept as it is (taking the
    // current exception only counts a reference, so an allocation failure is kept without
    // allocating) and thrown again on the calling thread, where each face maps it as it maps
    // the same failure of a batch too small to be split.
    try {
        chunk->status = chunk->fn(chunk->context, chunk->begin, chunk->end);
    } catch (...) {
        chunk->thrown = std::current_exception();
    }
    return nullptr;
}

}  // namespace

std::size_t usable_cpus() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) {
        return 1;
    }
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<std::size_t>(count) : 1;
}

Status run_chunks(std::size_t m, double ns_per_point, std::size_t grain, ChunkFn fn,
                  const void* context) {
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t grains = (m + grain - 1) / grain;
    // Enough work per thread that its start stays a small part of it.
    const auto worth =
        static_cast<std::size_t>(static_cast<double>(m) * ns_per_point / parallel_threshold_ns);
    const std::size_t count =
        std::min({usable_cpus(), max_threads, grains, std::max<std::size_t>(worth, 1)});
    if (count <= 1) {
        return fn(context, 0, m);
    }
    std::array<Chunk, max_threads> chunks;
    std::array<pthread_t, max_threads> threads;
    std::array<bool, max_threads> started{};
    // Whole grains per chunk, the first `extra` chunks one grain more.
    const std::size_t base = grains / count;
    const std::size_t extra = grains % count;
    const auto edge = [&](std::size_t k) {
        return std::min(m, (k * base + std::min(k, extra)) * grain);
    };
    for (std::size_t k = 0; k < count; ++k) {
        chunks[k] = Chunk{fn, context, edge(k), edge(k + 1), {}, {}};
    }
    for (std::size_t k = 1; k < count; ++k) {
        started[k] = pthread_create(&threads[k], nullptr, run_chunk, &chunks[k]) == 0;
    }
    run_chunk(&chunks[0]);
    for (std::size_t k = 1; k < count; ++k) {
        if (started[k]) {
            pthread_join(threads[k], nullptr);
        } else {
            run_chunk(&chunks[k]);
        }
    }
    for (std::size_t k = 0; k < count; ++k) {
        if (chunks[k].thrown) {
            std::rethrow_exception(chunks[k].thrown);
        }
        if (!chunks[k].status) {
            return std::move(chunks[k].status);
        }
    }
    return {};
}

}  // namespace pelumbra::core
