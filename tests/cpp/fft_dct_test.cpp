#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <ostream>
#include <vector>

#include "core/fft_dct.hpp"

namespace pelumbra::core {
namespace {

// The oracle: s_j = sum_k z_k cos(pi j (2k + 1) / 2n) term by term in long double, with the
// angle's multiple of pi / 2n reduced modulo a full turn (4n) in integers first.
std::vector<long double> naive_dct(const std::vector<double>& z) {
    const std::size_t n = z.size();
    const std::uint64_t turn = 4 * static_cast<std::uint64_t>(n);
    const long double step = std::numbers::pi_v<long double> / (2.0L * static_cast<long double>(n));
    std::vector<long double> s(n, 0.0L);
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint64_t r = (static_cast<std::uint64_t>(j) * (2 * k + 1)) % turn;
            s[j] += static_cast<long double>(z[k]) * std::cos(static_cast<long double>(r) * step);
        }
    }
    return s;
}

enum class Path { power_of_two, mixed_radix, bluestein };

struct DctCase {
    std::size_t n;
    Path path;
};

std::ostream& operator<<(std::ostream& os, const DctCase& c) {
    static constexpr const char* names[] = {"power of two", "mixed radix", "Bluestein"};
    return os << "n = " << c.n << " (" << names[static_cast<int>(c.path)] << ")";
}

std::size_t largest_prime_factor(std::size_t n) {
    std::size_t largest = 1;
    for (std::size_t p = 2; p * p <= n; ++p) {
        for (; n % p == 0; n /= p) {
            largest = p;
        }
    }
    return n > 1 ? n : largest;
}

// Samples with an offset and features at several scales (a sawtooth, a slow and a fast
// wave), in units of a measured quantity: a wrong twiddle or a misplaced sample shows as
// an error of the order of the samples, far beyond the tolerance.
std::vector<double> samples(std::size_t n) {
    std::vector<double> z(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double t = static_cast<double>(k);
        z[k] = 2.5e3 + 40.0 * std::sin(0.37 * t + 0.2) + 7.0 * std::cos(2.9 * t) +
               static_cast<double>(k % 5) * 3.25;
    }
    return z;
}

class CosineTransform : public ::testing::TestWithParam<DctCase> {};

TEST_P(CosineTransform, MatchesTheNaiveSumWithinRoundingOfTheLargestSample) {
    const DctCase c = GetParam();
    const std::size_t biggest = largest_prime_factor(c.n);
    switch (c.path) {
        case Path::power_of_two: ASSERT_TRUE((c.n & (c.n - 1)) == 0); break;
        case Path::mixed_radix: ASSERT_LE(biggest, largest_radix); break;
        case Path::bluestein: ASSERT_GT(biggest, largest_radix); break;
    }
    const std::vector<double> z = samples(c.n);
    double largest = 0.0;
    for (double v : z) {
        largest = std::fmax(largest, std::fabs(v));
    }
    const std::vector<double> s = cosine_transform(z);
    const std::vector<long double> truth = naive_dct(z);
    ASSERT_EQ(s.size(), c.n);
    const double tolerance =
        static_cast<double>(c.n) * std::numeric_limits<double>::epsilon() * largest;
    for (std::size_t j = 0; j < c.n; ++j) {
        EXPECT_LE(std::fabs(static_cast<double>(static_cast<long double>(s[j]) - truth[j])),
                  tolerance)
            << "s_" << j << " = " << s[j] << ", truth " << static_cast<double>(truth[j]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, CosineTransform,
    ::testing::Values(DctCase{1, Path::power_of_two}, DctCase{2, Path::power_of_two},
                      DctCase{3, Path::mixed_radix}, DctCase{8, Path::power_of_two},
                      DctCase{64, Path::power_of_two}, DctCase{1024, Path::power_of_two},
                      DctCase{6, Path::mixed_radix}, DctCase{17, Path::mixed_radix},
                      DctCase{360, Path::mixed_radix}, DctCase{899, Path::mixed_radix},
                      DctCase{37, Path::bluestein}, DctCase{101, Path::bluestein},
                      DctCase{74, Path::bluestein}, DctCase{1009, Path::bluestein}));

// Exact inputs whose transform is known in closed form: a constant has s_0 = n c and
// nothing else, and the samples cos(pi m (2k + 1) / 2n) of one Chebyshev term give n / 2
// at j = m alone.
TEST(CosineTransform, SeparatesAConstantFromAChebyshevTerm) {
    for (std::size_t n : {5u, 16u, 41u}) {
        const std::size_t m = 3;
        std::vector<double> z(n);
        for (std::size_t k = 0; k < n; ++k) {
            z[k] = std::cos((static_cast<double>(m * (2 * k + 1)) * std::numbers::pi) /
                            (2.0 * static_cast<double>(n)));
        }
        const std::vector<double> s = cosine_transform(z);
        const double tolerance = static_cast<double>(n) * std::numeric_limits<double>::epsilon();
        for (std::size_t j = 0; j < n; ++j) {
            EXPECT_NEAR(s[j], j == m ? 0.5 * static_cast<double>(n) : 0.0, tolerance)
                << "n = " << n << ", j = " << j;
        }
        const std::vector<double> constant(n, -4.5e2);
        const std::vector<double> c = cosine_transform(constant);
        EXPECT_NEAR(c[0], -4.5e2 * static_cast<double>(n), tolerance * 4.5e2) << "n = " << n;
        for (std::size_t j = 1; j < n; ++j) {
            EXPECT_NEAR(c[j], 0.0, tolerance * 4.5e2) << "n = " << n << ", j = " << j;
        }
    }
}

}  // namespace
}  // namespace pelumbra::core
