// The discrete cosine transform of any length in O(n log n), over a discrete Fourier
// transform by mixed radices or, for lengths with a large prime factor, Bluestein's chirp.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace pelumbra::core {

// Lengths whose prime factors are all at most this go through the mixed-radix transform;
// beyond it the O(p) sums of a radix-p step cost more than Bluestein's detour.
inline constexpr std::size_t largest_radix = 31;

// s_j = sum_k z_k cos(pi j (2k + 1) / 2n) for j = 0 ... n - 1 (the unnormalised DCT-II),
// n = z.size() >= 1. Its rounding is relative to max |z_k|: about n eps max |z_k| at worst.
std::vector<double> cosine_transform(std::span<const double> z);

}  // namespace pelumbra::core
