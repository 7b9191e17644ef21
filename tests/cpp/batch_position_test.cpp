// One value per query: a query's result in a batch depends on the query alone, not on where
// it stands in the batch, on the batch's size, on what else is in it, or on the thread its
// chunk ran on. Every family's batch (values, and derivatives where the family has its own
// batch body) is asked the same probes at every position of batches of every small size,
// tiled and sorted, and in batches large enough to be split across threads. Where a family
// promises batch = single evaluation, the probes' values are single evaluation's too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "core/chebyshev_core.hpp"
#include "core/cubic_spline_core.hpp"
#include "core/hermite_core.hpp"
#include "core/lagrange_core.hpp"
#include "core/least_squares_core.hpp"
#include "core/linear_core.hpp"
#include "core/newton_core.hpp"
#include "core/quadratic_core.hpp"
#include "core/rbf_core.hpp"
#include "test_kit.hpp"

namespace pelumbra::core {
namespace {

using test_kit::bits;
using Vec = std::vector<double>;

// A fitted core's batch and single call at one derivative order, with the probes to ask.
struct Subject {
    std::function<Result<double>(double)> single;
    std::function<Status(std::span<const double>, std::span<double>)> many;
    Vec probes;
};

struct Family {
    const char* name;
    // Whether the family promises a batch's bits to be single evaluation's.
    bool single;
    // Queries in a batch large enough to be split (several times the threads' threshold).
    std::size_t large;
    std::function<Subject()> make;
};

// Points of [lo, hi] in the data's units: the ends, inner points off any knot, one knot
// and its neighbours, a NaN, (where the family extrapolates) points beyond both ends, and
// a spread of further points.
// An odd count, so that tiling them puts each at every residue of every power-of-two block.
Vec probes_for(double lo, double hi, double knot, bool extrapolates) {
    const double w = hi - lo;
    Vec p{lo,
          hi,
          lo + 0.5 * w,
          lo + 0.123 * w,
          lo + 0.377 * w,
          lo + 0.6180339887 * w,
          lo + w / 3.0,
          hi - 1e-9 * w,
          knot,
          std::nextafter(knot, hi),
          std::nextafter(knot, lo),
          std::numeric_limits<double>::quiet_NaN()};
    if (extrapolates) {
        p.push_back(lo - 0.05 * w);
        p.push_back(hi + 0.05 * w);
    }
    // Enough further points, spread by the golden ratio's fractions, that roundings which
    // differ in a few points in a thousand (a vector exponential's, a multiply-add's) show.
    for (std::size_t k = 1; k <= 2000; ++k) {
        const double u = static_cast<double>(k) * 0.6180339887498949;
        p.push_back(lo + (u - std::floor(u)) * w);
    }
    if (p.size() % 2 == 0) {
        p.push_back(lo + 0.9 * w);
    }
    return p;
}

Vec spread(std::size_t n, double lo, double hi) {
    Vec x(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = lo + (hi - lo) * static_cast<double>(i) / static_cast<double>(n - 1);
    }
    return x;
}

// Knots at uneven spacing in thousands, so that the piecewise searches have work to do.
Vec uneven(std::size_t n) {
    Vec x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto s = static_cast<double>(i);
        x[i] = 2000.0 + 3.0 * s + 0.9 * std::sin(s * s);
    }
    return x;
}

Vec wavy(const Vec& x, double scale) {
    Vec y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        y[i] = 40.0 + std::sin(x[i] / scale) + 0.25 * std::cos(3.0 * x[i] / scale);
    }
    return y;
}

template <class Core>
Subject subject_of(std::shared_ptr<Core> core, std::size_t order, Vec probes) {
    return Subject{[core, order](double q) { return core->derivative_single(q, order); },
                   [core, order](std::span<const double> q, std::span<double> o) {
                       return core->fill_derivative_many(q, order, o);
                   },
                   std::move(probes)};
}

template <class Core>
Subject piecewise(std::size_t order) {
    auto core = std::make_shared<Core>();
    const Vec x = uneven(200);
    EXPECT_TRUE(core->fit(x, wavy(x, 40.0)));
    return subject_of(core, order, probes_for(x.front(), x.back(), x[77], true));
}

Subject lagrange(std::size_t order) {
    auto core = std::make_shared<LagrangeCore>();
    Vec x(40);
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] =
            500.0 + 20.0 * std::cos(std::numbers::pi * (2.0 * static_cast<double>(i) + 1.0) / 80.0);
    }
    EXPECT_TRUE(core->fit(x, wavy(x, 8.0)));
    return subject_of(core, order, probes_for(480.0, 520.0, x[11], true));
}

Subject newton(std::size_t order) {
    auto core = std::make_shared<NewtonCore>();
    const Vec x = spread(30, -300.0, -280.0);
    EXPECT_TRUE(core->fit(x, wavy(x, 6.0)));
    return subject_of(core, order, probes_for(-300.0, -280.0, x[9], true));
}

Subject hermite(std::size_t order) {
    auto core = std::make_shared<HermiteCore>();
    const Vec x = spread(15, 70.0, 72.0);
    Vec dy(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        dy[i] = std::cos(x[i]);
    }
    EXPECT_TRUE(core->fit(x, wavy(x, 1.0), dy));
    return subject_of(core, order, probes_for(70.0, 72.0, x[4], true));
}

Subject least_squares(std::size_t order) {
    auto core = std::make_shared<LeastSquaresCore>(5);
    const Vec x = spread(200, 1.0e4, 1.1e4);
    EXPECT_TRUE(core->fit(x, wavy(x, 900.0)));
    return subject_of(core, order, probes_for(1.0e4, 1.1e4, x[50], true));
}

Subject chebyshev(std::size_t order, bool clenshaw, double lo, double hi) {
    Result<ChebyshevCore> made = ChebyshevCore::create(64, lo, hi, clenshaw);
    EXPECT_TRUE(made);
    auto core = std::make_shared<ChebyshevCore>(std::move(*made));
    const Vec nodes(core->nodes().begin(), core->nodes().end());
    EXPECT_TRUE(core->fit(wavy(nodes, (hi - lo) / 4.0)));
    // Tiny |x| on [-1, 1], where x + 1 rounds: the mapping must still be single's.
    Vec probes = probes_for(lo, hi, nodes[20], false);
    probes.push_back(lo + (hi - lo) * 0.5000000000000001);
    probes.push_back(1e-20);
    probes.push_back(-0.0);
    return subject_of(core, order, std::move(probes));
}

// Centres 100 + i, jittered (the Gaussian's block path) or exact (its grid path).
Subject rbf(RBFKernel kernel, double epsilon, bool jitter, std::size_t order) {
    auto core = std::make_shared<RBFCore>(kernel, epsilon);
    Vec x(300);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const auto s = static_cast<double>(i);
        x[i] = 100.0 + s + (jitter ? 0.3 * std::sin(s * s) : 0.0);
    }
    EXPECT_TRUE(core->fit(x, wavy(x, 25.0)));
    EXPECT_EQ(core->grid_path(), kernel == RBFKernel::Gaussian && !jitter);
    return subject_of(core, order, probes_for(x.front(), x.back(), x[100], true));
}

std::string bit_text(double v) {
    return std::to_string(v) + " (bits " + std::to_string(bits(v)) + ")";
}

class BatchPosition : public testing::TestWithParam<Family> {
protected:
    // Runs the batch q and checks that entry i has the bits of probe `which[i]` alone.
    void expect_each_alone(const std::vector<std::size_t>& which, const char* what) {
        Vec q(which.size());
        for (std::size_t i = 0; i < q.size(); ++i) {
            q[i] = subject_.probes[which[i]];
        }
        Vec out(q.size(), -1.0);
        const Status status = subject_.many(q, out);
        ASSERT_TRUE(status) << status.error();
        for (std::size_t i = 0; i < q.size(); ++i) {
            ASSERT_EQ(bits(out[i]), bits(alone_[which[i]]))
                << what << " of " << q.size() << ", position " << i << ", query " << q[i] << ": "
                << bit_text(out[i]) << " where alone " << bit_text(alone_[which[i]]);
        }
    }

    void SetUp() override {
        subject_ = GetParam().make();
        alone_.resize(subject_.probes.size());
        for (std::size_t j = 0; j < alone_.size(); ++j) {
            const Status status = subject_.many(std::span<const double>(&subject_.probes[j], 1),
                                                std::span<double>(&alone_[j], 1));
            ASSERT_TRUE(status) << status.error();
        }
    }

    Subject subject_;
    Vec alone_;  // each probe's result in a batch of its own
};

TEST_P(BatchPosition, AQueryHasOneValueWhereverItStands) {
    const std::size_t p = subject_.probes.size();
    // Probe order by value (NaN last), for the sorted batches.
    std::vector<std::size_t> by_value(p);
    for (std::size_t j = 0; j < p; ++j) {
        by_value[j] = j;
    }
    std::sort(by_value.begin(), by_value.end(), [&](std::size_t a, std::size_t b) {
        const double u = subject_.probes[a];
        const double v = subject_.probes[b];
        return !std::isnan(u) && (std::isnan(v) || u < v);
    });
    // Every size up to past the widest block (32 points, the grid's setup of 8 * lanes):
    // the probes in consecutive batches of that size, so that each probe stands at another
    // position (first, in a whole block, in the padded rest) from one size to the next; and
    // sorted.
    for (std::size_t size = 1; size <= 70; ++size) {
        for (std::size_t start = 0; start < p; start += size) {
            std::vector<std::size_t> which(size);
            for (std::size_t i = 0; i < size; ++i) {
                which[i] = (start + i) % p;
            }
            expect_each_alone(which, "batch");
            if (HasFatalFailure()) {
                return;
            }
        }
        std::vector<std::size_t> sorted(size);
        for (std::size_t i = 0; i < size; ++i) {
            sorted[i] = by_value[i * p / size];
        }
        expect_each_alone(sorted, "sorted batch");
        if (HasFatalFailure()) {
            return;
        }
    }
    // Batches split across threads: every probe in every chunk, at every residue of the
    // blocks, and sorted.
    const std::size_t large = GetParam().large;
    std::vector<std::size_t> which(large);
    for (std::size_t i = 0; i < large; ++i) {
        which[i] = i % p;
    }
    expect_each_alone(which, "large tiled batch");
    for (std::size_t i = 0; i < large; ++i) {
        which[i] = by_value[i * p / large];
    }
    expect_each_alone(which, "large sorted batch");
}

TEST_P(BatchPosition, IsSingleEvaluationWhereThatIsPromised) {
    if (!GetParam().single) {
        GTEST_SKIP() << "the family's batch is within a few roundings of single evaluation";
    }
    for (std::size_t j = 0; j < alone_.size(); ++j) {
        const Result<double> single = subject_.single(subject_.probes[j]);
        ASSERT_TRUE(single) << single.error();
        EXPECT_EQ(bits(*single), bits(alone_[j]))
            << "query " << subject_.probes[j] << ": single " << bit_text(*single) << ", batch "
            << bit_text(alone_[j]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Families, BatchPosition,
    testing::Values(
        Family{"Linear", true, 400037, [] { return piecewise<LinearCore>(0); }},
        Family{"LinearSlope", true, 400037, [] { return piecewise<LinearCore>(1); }},
        Family{"Quadratic", true, 400037, [] { return piecewise<QuadraticCore>(0); }},
        Family{"QuadraticSlope", true, 400037, [] { return piecewise<QuadraticCore>(1); }},
        Family{"CubicSpline", true, 400037, [] { return piecewise<CubicSplineCore>(0); }},
        Family{"CubicSplineSecond", true, 400037, [] { return piecewise<CubicSplineCore>(2); }},
        Family{"Lagrange", true, 100037, [] { return lagrange(0); }},
        Family{"LagrangeSlope", true, 100037, [] { return lagrange(1); }},
        Family{"Newton", true, 400037, [] { return newton(0); }},
        Family{"NewtonSlope", true, 400037, [] { return newton(1); }},
        Family{"Hermite", true, 400037, [] { return hermite(0); }},
        Family{"HermiteSlope", true, 400037, [] { return hermite(1); }},
        Family{"LeastSquares", true, 1000037, [] { return least_squares(0); }},
        Family{"LeastSquaresSlope", true, 1000037, [] { return least_squares(1); }},
        Family{"ChebyshevClenshaw", true, 200037, [] { return chebyshev(0, true, -2.0e3, 3.0e3); }},
        Family{"ChebyshevClenshawCanonical", true, 200037,
               [] { return chebyshev(0, true, -1.0, 1.0); }},
        Family{"ChebyshevClenshawSlope", true, 200037,
               [] { return chebyshev(1, true, -2.0e3, 3.0e3); }},
        Family{"ChebyshevDirect", true, 200037, [] { return chebyshev(0, false, -2.0e3, 3.0e3); }},
        Family{"RBFGaussianBlocks", false, 60037,
               [] { return rbf(RBFKernel::Gaussian, 0.5, true, 0); }},
        Family{"RBFGaussianGrid", false, 60037,
               [] { return rbf(RBFKernel::Gaussian, 0.5, false, 0); }},
        Family{"RBFGaussianSlope", true, 60037,
               [] { return rbf(RBFKernel::Gaussian, 0.5, true, 1); }},
        Family{"RBFMultiquadric", true, 60037,
               [] { return rbf(RBFKernel::Multiquadric, 0.5, true, 0); }},
        Family{"RBFInverseMultiquadric", true, 60037,
               [] { return rbf(RBFKernel::InverseMultiquadric, 0.5, true, 0); }},
        Family{"RBFLinear", true, 60037, [] { return rbf(RBFKernel::Linear, 1.0, true, 0); }},
        Family{"RBFThinPlate", true, 60037,
               [] { return rbf(RBFKernel::ThinPlateSpline, 1.0, true, 0); }}),
    [](const testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelumbra::core
