// A run of refits of one core, in an order that makes each fit reuse, grow or keep the
// storage the previous ones left: bigger, the same size, smaller, failures of every size,
// and fits after failures. Each step's data is its own, deterministic.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <ostream>
#include <vector>

namespace pelumbra::core::refit {

enum class Shape { uniform, uneven, nan_at_end, nan_at_start, tie_at_end, descending };

struct Step {
    std::size_t n;
    Shape shape;
    int salt;  // varies the values between steps of one shape and size
};

struct Data {
    std::vector<double> x;
    std::vector<double> y;
};

inline Data make(const Step& step) {
    Data d;
    double x = -3.0 + 0.125 * step.salt;
    for (std::size_t i = 0; i < step.n; ++i) {
        d.x.push_back(x);
        d.y.push_back(std::sin(1.3 * x + step.salt) * 4.0 + 0.5 * step.salt);
        x += step.shape == Shape::uniform
                 ? 0.25
                 : 0.1 + 0.07 * static_cast<double>((i * 7 + step.salt) % 5);
    }
    const std::size_t n = step.n;
    switch (step.shape) {
        case Shape::nan_at_end: d.x[n - 1] = std::numeric_limits<double>::quiet_NaN(); break;
        case Shape::nan_at_start: d.x[0] = std::numeric_limits<double>::quiet_NaN(); break;
        case Shape::tie_at_end: d.x[n - 1] = d.x[n - 2]; break;
        case Shape::descending:
            for (double& v : d.x) {
                v = -v;
            }
            break;
        default: break;
    }
    return d;
}

// Every transition between a core's storage and the next fit's size, successful or not.
inline const std::vector<Step>& steps() {
    static const std::vector<Step> table{
        {40, Shape::uniform, 0},       // first fit
        {64, Shape::uneven, 1},        // bigger
        {64, Shape::uneven, 2},        // the same size, other values
        {17, Shape::uniform, 3},       // smaller, the grid uniform again
        {12, Shape::nan_at_end, 4},    // smaller, refused
        {17, Shape::tie_at_end, 5},    // the same size, refused
        {17, Shape::descending, 6},    // the same size, sorted or refused
        {90, Shape::nan_at_start, 7},  // bigger than any so far, refused
        {9, Shape::uneven, 8},         // smaller, after failures
        {64, Shape::uniform, 9},       // back up to room left by an earlier fit
        {65, Shape::tie_at_end, 10},   // one past that room, refused
        {3, Shape::uneven, 11},        // the fewest points every core takes
    };
    return table;
}

inline std::ostream& operator<<(std::ostream& os, const Step& s) {
    return os << "step n=" << s.n << " shape=" << static_cast<int>(s.shape) << " salt=" << s.salt;
}

// Runs the steps on one core. After each, the refit must succeed or fail as a fresh core's
// fit of the same data does, with the same text; then `same_state(core, reference)` compares
// the core with a fresh one fitted to the last accepted data (`fitted(x, y)`), so a refused
// refit must have left the core as the last successful fit left it.
template <class Core, class Fitted, class SameState>
void run(const Fitted& fitted, const SameState& same_state) {
    Core core;
    Data last;
    for (const Step& step : steps()) {
        SCOPED_TRACE(::testing::Message() << step);
        const Data data = make(step);
        Core fresh;
        const auto want = fresh.fit(data.x, data.y);
        const auto got = core.fit(data.x, data.y);
        ASSERT_EQ(got.has_value(), want.has_value());
        if (!want) {
            EXPECT_EQ(got.error(), want.error());
        } else {
            last = data;
        }
        if (last.x.empty()) {
            EXPECT_FALSE(core.fitted());
            continue;
        }
        same_state(core, fitted(last.x, last.y));
    }
}

}  // namespace pelumbra::core::refit
