#include "core/fft_dct.hpp"

#include <cmath>
#include <cstdint>

namespace pelumbra::core {

namespace {

constexpr double pi = 3.141592653589793;

// 2.0 * n equals the double nearest 2n for every n (doubling commutes with rounding)
// without forming 2n as an integer, which could wrap.
inline double twice(std::size_t n) { return 2.0 * static_cast<double>(n); }

struct Complex {
    double re;
    double im;
};

inline Complex operator+(Complex a, Complex b) { return {a.re + b.re, a.im + b.im}; }
inline Complex operator-(Complex a, Complex b) { return {a.re - b.re, a.im - b.im}; }
inline Complex operator*(Complex a, Complex b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
inline Complex conjugate(Complex a) { return {a.re, -a.im}; }

// exp(2 pi i p / q) for 0 <= p < q. The quadrant comes from exact integer arithmetic and
// the libm call sees an angle of at most pi/4 (the complementary one past the octant), so
// every entry is within about an ulp: an angle near pi/2 taken as such would carry its
// own rounding, 2e-16, into the cosine.
Complex unit_root(std::uint64_t p, std::uint64_t q) {
    const std::uint64_t quarter_turns = (4 * p) / q;
    const std::uint64_t r = (4 * p) % q;  // the angle is (pi/2) (quarter_turns + r/q)
    double c;
    double s;
    if (2 * r <= q) {
        const double angle = (static_cast<double>(r) * pi) / twice(q);
        c = std::cos(angle);
        s = std::sin(angle);
    } else {
        const double angle = (static_cast<double>(q - r) * pi) / twice(q);
        c = std::sin(angle);
        s = std::cos(angle);
    }
    switch (quarter_turns) {
        case 0: return {c, s};
        case 1: return {-s, c};
        case 2: return {-c, -s};
        default: return {s, -c};
    }
}

// The prime factors of n in increasing order.
std::vector<std::size_t> prime_factors(std::size_t n) {
    std::vector<std::size_t> factors;
    for (std::size_t p = 2; p * p <= n; ++p) {
        for (; n % p == 0; n /= p) {
            factors.push_back(p);
        }
    }
    if (n > 1) {
        factors.push_back(n);
    }
    return factors;
}

// a <- sum_k a_k exp(-2 pi i jk / n) for n = a.size() = the product of `radices`, by the
// Stockham autosort: stage by stage between a and work, every sub-transform of length L
// combined with its p - 1 siblings, so that no reordering pass is needed. Each twiddle
// and each root of unity is one accurate table entry, never a product of others.
void fft_mixed_radix(std::vector<Complex>& a, std::vector<Complex>& work,
                     const std::vector<std::size_t>& radices) {
    const std::size_t n = a.size();
    std::size_t sub = 1;     // L: the length of the transforms made so far
    std::size_t stride = n;  // their interleaving: a[k + j stride] is entry j of transform k
    std::vector<Complex> roots;
    std::vector<Complex> twiddles;
    std::vector<Complex> c;
    for (std::size_t p : radices) {
        const std::size_t next = stride / p;
        const std::size_t length = sub * p;
        if (p == 2) {
            for (std::size_t j = 0; j < sub; ++j) {
                const Complex w = conjugate(unit_root(j, length));
                for (std::size_t k = 0; k < next; ++k) {
                    const Complex c0 = a[k + j * stride];
                    const Complex c1 = a[k + next + j * stride] * w;
                    work[k + j * next] = c0 + c1;
                    work[k + (j + sub) * next] = c0 - c1;
                }
            }
        } else {
            roots.resize(p);
            twiddles.resize(p);
            c.resize(p);
            for (std::size_t r = 0; r < p; ++r) {
                roots[r] = conjugate(unit_root(r, p));
            }
            for (std::size_t j = 0; j < sub; ++j) {
                for (std::size_t q = 0; q < p; ++q) {
                    twiddles[q] = conjugate(unit_root((j * q) % length, length));
                }
                for (std::size_t k = 0; k < next; ++k) {
                    c[0] = a[k + j * stride];
                    for (std::size_t q = 1; q < p; ++q) {
                        c[q] = a[k + q * next + j * stride] * twiddles[q];
                    }
                    for (std::size_t r = 0; r < p; ++r) {
                        Complex sum = c[0];
                        std::size_t index = 0;  // q r mod p
                        for (std::size_t q = 1; q < p; ++q) {
                            index += r;
                            index -= index >= p ? p : 0;
                            sum = sum + c[q] * roots[index];
                        }
                        work[k + (j + r * sub) * next] = sum;
                    }
                }
            }
        }
        a.swap(work);
        sub = length;
        stride = next;
    }
}

// The smallest length at least `at_least` with no prime factor beyond 5.
std::size_t smooth_length(std::size_t at_least) {
    for (std::size_t m = at_least;; ++m) {
        std::size_t r = m;
        for (std::size_t p : {2u, 3u, 5u}) {
            while (r % p == 0) {
                r /= p;
            }
        }
        if (r == 1) {
            return m;
        }
    }
}

// The discrete Fourier transform of any length n, in O(n log n): by mixed radices where
// n's prime factors are small, otherwise through Bluestein's chirp, which turns it into a
// cyclic convolution of a length with small factors. The chirp's angles pi k^2 / n are
// reduced modulo 2 pi in integers before they meet a cosine.
void fourier(std::vector<Complex>& v) {
    const std::size_t n = v.size();
    const std::vector<std::size_t> factors = prime_factors(n);
    if (factors.empty() || factors.back() <= largest_radix) {
        std::vector<Complex> work(n);
        fft_mixed_radix(v, work, factors);
        return;
    }
    const std::size_t size = smooth_length(2 * n - 1);
    const std::vector<std::size_t> radices = prime_factors(size);
    std::vector<Complex> chirp(n);  // exp(-pi i k^2 / n)
    const std::uint64_t period = 2 * static_cast<std::uint64_t>(n);
    std::uint64_t square = 0;  // k^2 mod 2n
    for (std::size_t k = 0; k < n; ++k) {
        chirp[k] = unit_root(square == 0 ? 0 : period - square, period);
        square += 2 * static_cast<std::uint64_t>(k) + 1;
        if (square >= period) {
            square -= period;
        }
    }
    std::vector<Complex> a(size, Complex{0.0, 0.0});
    std::vector<Complex> b(size, Complex{0.0, 0.0});
    std::vector<Complex> work(size);
    for (std::size_t k = 0; k < n; ++k) {
        a[k] = v[k] * chirp[k];
    }
    b[0] = conjugate(chirp[0]);
    for (std::size_t k = 1; k < n; ++k) {
        b[k] = conjugate(chirp[k]);
        b[size - k] = b[k];
    }
    fft_mixed_radix(a, work, radices);
    fft_mixed_radix(b, work, radices);
    // The inverse transform as the forward one of the conjugate.
    for (std::size_t k = 0; k < size; ++k) {
        a[k] = conjugate(a[k] * b[k]);
    }
    b = std::vector<Complex>();
    fft_mixed_radix(a, work, radices);
    const double scale = 1.0 / static_cast<double>(size);
    for (std::size_t k = 0; k < n; ++k) {
        const Complex z = conjugate(a[k]) * chirp[k];
        v[k] = Complex{z.re * scale, z.im * scale};
    }
}

}  // namespace

// One Fourier transform of length n (Makhoul's reordering: the even samples forwards, then
// the odd ones backwards) and a quarter-turn rotation of each output.
std::vector<double> cosine_transform(std::span<const double> z) {
    const std::size_t n = z.size();
    std::vector<Complex> v(n);
    for (std::size_t k = 0; 2 * k < n; ++k) {
        v[k] = Complex{z[2 * k], 0.0};
    }
    for (std::size_t k = 0; 2 * k + 1 < n; ++k) {
        v[n - 1 - k] = Complex{z[2 * k + 1], 0.0};
    }
    fourier(v);
    const std::vector<Complex>& spectrum = v;
    std::vector<double> s(n);
    const std::uint64_t turn = 4 * static_cast<std::uint64_t>(n);
    for (std::size_t j = 0; j < n; ++j) {
        const Complex w = unit_root(j, turn);  // exp(pi i j / 2n)
        s[j] = spectrum[j].re * w.re + spectrum[j].im * w.im;
    }
    // The sum itself, without the rotation's product of a zero angle.
    s[0] = spectrum[0].re;
    return s;
}

}  // namespace pelumbra::core
