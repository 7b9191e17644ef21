// The steps every batch takes: its opening (not fitted, the lengths, an empty batch) and its
// run over the chunks split_batch makes.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "core/core_error.hpp"
#include "core/parallel.hpp"

namespace pelumbra::core {

// The "input"/"output" length check that guards direct callers of fill_many.
inline Status check_fill_lengths(std::size_t input_len, std::size_t output_len) {
    if (input_len != output_len) {
        return fail(LengthMismatch{input_len, output_len, "input", "output"});
    }
    return {};
}

// Which check a batch makes first when both would fail.
enum class BatchOrder { fitted_first, lengths_first };

// The opening of every batch: not fitted and the lengths (in the core's order), then an
// empty batch, which is done. A value settles the call; nullopt leaves at least one point to
// the caller.
inline std::optional<Status> open_batch(bool fitted, std::string_view hint, std::size_t input_len,
                                        std::size_t output_len,
                                        BatchOrder order = BatchOrder::fitted_first) {
    Status lengths = check_fill_lengths(input_len, output_len);
    if (order == BatchOrder::lengths_first && !lengths) {
        return lengths;
    }
    if (!fitted) {
        return fail(NotFitted{hint});
    }
    if (!lengths) {
        return lengths;
    }
    if (input_len == 0) {
        return Status{};
    }
    return std::nullopt;
}

// The opening every derivative batch shares: order 0 is the value batch itself, then
// open_batch.
template <class Core>
std::optional<Status> open_derivative_batch(const Core& core, bool fitted, std::string_view hint,
                                            std::span<const double> qs, std::size_t order,
                                            std::span<double> out,
                                            BatchOrder checks = BatchOrder::fitted_first) {
    if (order == 0) {
        return core.fill_many(qs, out);
    }
    return open_batch(fitted, hint, qs.size(), out.size(), checks);
}

// Runs fill(chunk of xs, same chunk of out) over the chunks split_batch makes of a batch
// (boundaries on multiples of grain, the core's own blocking). fill returns a Status or
// nothing; the lowest failing chunk's failure is the batch's.
template <class Fill>
Status fill_chunks(std::span<const double> xs, std::span<double> out, double ns_per_point,
                   std::size_t grain, const Fill& fill) {
    return split_batch(xs.size(), ns_per_point, grain,
                       [&](std::size_t begin, std::size_t end) -> Status {
                           const std::span<const double> x = xs.subspan(begin, end - begin);
                           const std::span<double> o = out.subspan(begin, end - begin);
                           if constexpr (std::is_void_v<decltype(fill(x, o))>) {
                               fill(x, o);
                               return {};
                           } else {
                               return fill(x, o);
                           }
                       });
}

}  // namespace pelumbra::core
