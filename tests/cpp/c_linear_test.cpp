// The linear family through the public header: batches evaluated in place (out_ptr ==
// x_ptr) against a separate output and against one-point evaluation, on every batch
// strategy and across the block boundaries of the sorted walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "pelumbra.h"

namespace {

using Vec = std::vector<double>;
using Linear = std::unique_ptr<pelumbra_linear, decltype(&pelumbra_linear_destroy)>;

Linear fitted_linear(const Vec& x, const Vec& y) {
    Linear handle(pelumbra_linear_create(), &pelumbra_linear_destroy);
    EXPECT_EQ(pelumbra_linear_fit(handle.get(), x.data(), x.size(), y.data(), y.size()), 0);
    return handle;
}

void expect_same_bits(const Vec& got, const Vec& want, const Vec& queries) {
    ASSERT_EQ(got.size(), want.size());
    std::size_t reported = 0;
    for (std::size_t i = 0; i < got.size() && reported < 10; ++i) {
        if (std::bit_cast<std::uint64_t>(got[i]) != std::bit_cast<std::uint64_t>(want[i])) {
            ADD_FAILURE() << "at " << i << " (q = " << queries[i] << "): " << got[i] << " vs "
                          << want[i];
            ++reported;
        }
    }
}

enum class Grid { uniform, nonuniform };
enum class Order { sorted, unsorted, sorted_then_one_step_back };
// Where the values lie relative to the queries: an in-place walk that re-reads an already
// overwritten input sees a larger or a smaller number than the query that was there.
enum class Values { far_above, far_below, mixed };

struct InPlaceCase {
    const char* name;
    Grid grid;
    Order order;
    Values values;
    std::size_t len;
};

void PrintTo(const InPlaceCase& c, std::ostream* os) { *os << c.name; }

class CFaceInPlace : public testing::TestWithParam<InPlaceCase> {};

TEST_P(CFaceInPlace, EqualsASeparateOutputAndOnePointEvaluation) {
    const InPlaceCase& c = GetParam();
    std::mt19937_64 rng(c.len * 7 + static_cast<std::size_t>(c.order) * 3 +
                        static_cast<std::size_t>(c.values));
    std::uniform_real_distribution<double> unit(0.0, 1.0);

    const std::size_t n = 300;
    Vec x(n), y(n);
    double at = -3.0;
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = c.grid == Grid::uniform ? -3.0 + 0.03125 * static_cast<double>(i)
                                       : (at += 0.005 + 0.05 * unit(rng));
        switch (c.values) {
            case Values::far_above: y[i] = 1e6 + 1e3 * unit(rng); break;
            case Values::far_below: y[i] = -1e6 - 1e3 * unit(rng); break;
            case Values::mixed: y[i] = 20.0 * unit(rng) - 10.0; break;
        }
    }
    const Linear handle = fitted_linear(x, y);

    // Queries over the whole range and beyond it, with every knot among them.
    Vec queries(c.len);
    const double lo = x.front() - 0.5;
    const double hi = x.back() + 0.5;
    for (std::size_t j = 0; j < c.len; ++j) {
        queries[j] = j % 5 == 0 ? x[(j / 5) % n] : lo + (hi - lo) * unit(rng);
    }
    if (c.order != Order::unsorted) {
        std::sort(queries.begin(), queries.end());
    }
    if (c.order == Order::sorted_then_one_step_back) {
        // Sorted but for one pair deep inside: the batch is found unsorted only after the
        // first blocks have been walked (and, in place, overwritten).
        const std::size_t k = c.len - c.len / 5;
        std::swap(queries[k], queries[k + 1]);
        ASSERT_NE(queries[k], queries[k + 1]);
    }

    Vec separate(c.len, -7.0);
    ASSERT_EQ(pelumbra_linear_eval_many(handle.get(), queries.data(), c.len, separate.data()), 0);

    Vec in_place = queries;
    ASSERT_EQ(pelumbra_linear_eval_many(handle.get(), in_place.data(), c.len, in_place.data()), 0);
    EXPECT_EQ(pelumbra_last_error(nullptr, 0), 1);
    expect_same_bits(in_place, separate, queries);

    Vec single(c.len);
    for (std::size_t j = 0; j < c.len; ++j) {
        ASSERT_EQ(pelumbra_linear_eval(handle.get(), queries[j], &single[j]), 0);
    }
    expect_same_bits(in_place, single, queries);
}

INSTANTIATE_TEST_SUITE_P(
    Batches, CFaceInPlace,
    testing::Values(
        // 2048 sorted queries: two blocks of the walk, the second checked against the
        // first block's last query after out == x has overwritten it.
        InPlaceCase{"SortedUniformAbove2048", Grid::uniform, Order::sorted, Values::far_above,
                    2048},
        InPlaceCase{"SortedUniformBelow2048", Grid::uniform, Order::sorted, Values::far_below,
                    2048},
        InPlaceCase{"SortedNonUniformAbove2049", Grid::nonuniform, Order::sorted, Values::far_above,
                    2049},
        InPlaceCase{"SortedNonUniformBelow5000", Grid::nonuniform, Order::sorted, Values::far_below,
                    5000},
        InPlaceCase{"SortedNonUniformMixed1025", Grid::nonuniform, Order::sorted, Values::mixed,
                    1025},
        InPlaceCase{"SortedUniformMixed4097", Grid::uniform, Order::sorted, Values::mixed, 4097},
        InPlaceCase{"LateUnsortedUniformAbove4096", Grid::uniform, Order::sorted_then_one_step_back,
                    Values::far_above, 4096},
        InPlaceCase{"LateUnsortedNonUniformBelow3000", Grid::nonuniform,
                    Order::sorted_then_one_step_back, Values::far_below, 3000},
        InPlaceCase{"UnsortedUniformAbove2048", Grid::uniform, Order::unsorted, Values::far_above,
                    2048},
        InPlaceCase{"UnsortedUniformMixed3001", Grid::uniform, Order::unsorted, Values::mixed,
                    3001},
        InPlaceCase{"UnsortedNonUniformBelow2048", Grid::nonuniform, Order::unsorted,
                    Values::far_below, 2048},
        InPlaceCase{"UnsortedNonUniformMixed2055", Grid::nonuniform, Order::unsorted, Values::mixed,
                    2055}),
    [](const testing::TestParamInfo<InPlaceCase>& info) { return std::string(info.param.name); });

// One and two knots have their own short paths; in place they must still be exact.
TEST(CFaceInPlaceShortPaths, OneAndTwoKnots) {
    for (const Vec& x : {Vec{1.0}, Vec{0.0, 2.0}}) {
        const Vec y = x.size() == 1 ? Vec{5.0} : Vec{5.0, -5.0};
        const Linear handle = fitted_linear(x, y);
        Vec queries(2500);
        for (std::size_t j = 0; j < queries.size(); ++j) {
            queries[j] = -1.0 + 4.0 * static_cast<double>(j) / 2499.0;
        }
        Vec separate(queries.size());
        ASSERT_EQ(pelumbra_linear_eval_many(handle.get(), queries.data(), queries.size(),
                                            separate.data()),
                  0);
        Vec in_place = queries;
        ASSERT_EQ(pelumbra_linear_eval_many(handle.get(), in_place.data(), in_place.size(),
                                            in_place.data()),
                  0);
        expect_same_bits(in_place, separate, queries);
    }
}

}  // namespace
