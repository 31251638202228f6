/*
 * Checks the fits that correct a read's shift and scale, from the bare line fits up to whole-read
 * rescaling. Samples are normalised as (sample - shift) / scale and used as x, the expected levels
 * are y, and a fitted line y = slope * x + intercept gives scale / slope and shift - intercept *
 * scale / slope. Fine rescaling fits one point per kept base, after truncation and filters; rough
 * rescaling fits matching quantiles of signal and levels. The quantile and median helpers are
 * compared with a plain stable sort. The bare fits take shift before scale, whereas the read-level
 * functions take scale before shift.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "alignment/core/refinement/rescale.hpp"
#include "alignment/execute/refine_settings.hpp"

namespace {

using namespace alignment::core::refinement::rescale;
using alignment::execute::RescaleAlgo;
using F32s = std::vector<float>;
using U64s = std::vector<std::uint64_t>;

TEST(LeastSquares, RecoversLineExactly) {
    // level = 2 * x + 1: new scale = scale / 2, new shift = shift - 1 * scale / 2.
    const F32s x{0, 1, 2, 3};
    const F32s y{1, 3, 5, 7};
    auto fit = least_squares(x, y, 0.0F, 1.0F);
    ASSERT_TRUE(fit.has_value());
    EXPECT_EQ(*fit, (ShiftScale{.shift = -0.5F, .scale = 0.5F}));
    // Shift 10 and scale 4 go in: the new scale is 4 / 2 = 2 and the new shift 10 - 1 * 4 / 2 = 8.
    auto scaled = least_squares(x, y, 10.0F, 4.0F);
    ASSERT_TRUE(scaled.has_value());
    EXPECT_EQ(*scaled, (ShiftScale{.shift = 8.0F, .scale = 2.0F}));
}

// A constant x has no slope and a slope of 0 would divide the scale by zero, so least squares
// hands back the input values. Theil-Sen reports an error for the same data, so callers cannot
// treat the two fits alike.
TEST(LeastSquares, DegenerateFitsKeepTheInput) {
    const ShiftScale input{.shift = 3.0F, .scale = 7.0F};
    EXPECT_EQ(*least_squares(F32s{2, 2, 2}, F32s{1, 2, 3}, 3.0F, 7.0F), input);  // constant x
    EXPECT_EQ(*least_squares(F32s{1, 2, 3}, F32s{5, 5, 5}, 3.0F, 7.0F), input);  // slope 0
    EXPECT_EQ(least_squares(F32s{1, 2}, F32s{1}, 0.0F, 1.0F).error().message(), "Length mismatch: 2 (x) vs 1 (y)");
}

TEST(TheilSen, RecoversLineAndIgnoresOutlier) {
    const F32s x{0, 1, 2, 3, 4};
    F32s y{1, 3, 5, 7, 9};
    EXPECT_EQ(*theil_sen(x, y, 0, 0.0F, 1.0F), (ShiftScale{.shift = -0.5F, .scale = 0.5F}));
    // Four of the ten pair slopes involve the changed point and rise to between 24.75 and 93; the
    // other six stay 2, so the median slope is still 2. The intercepts become 1, 1, 1, 1 and 92,
    // with median 1.
    y[4] = 100.0F;  // one outlier does not move the medians
    EXPECT_EQ(*theil_sen(x, y, 0, 0.0F, 1.0F), (ShiftScale{.shift = -0.5F, .scale = 0.5F}));
    // max_points at or above the point count uses every point.
    EXPECT_EQ(*theil_sen(x, y, 5, 0.0F, 1.0F), (ShiftScale{.shift = -0.5F, .scale = 0.5F}));
    EXPECT_EQ(*theil_sen(x, y, 50, 0.0F, 1.0F), (ShiftScale{.shift = -0.5F, .scale = 0.5F}));
}

TEST(TheilSen, Errors) {
    struct Case {
        F32s x, y;
        std::uint64_t max_points;
        std::string message;
    };
    // Pairs with equal x give no slope, so a constant x fails in the same way as a single point. A
    // constant y does give slopes, all 0, and fails later, when the scale would be divided by the
    // slope. A max_points of 0 sets no limit, whereas 1 really cuts the data to one point.
    const std::vector<Case> cases{
        {{1, 2}, {1, 2, 3}, 0, "Length mismatch: 2 (x) vs 3 (y)"},
        {{2, 2, 2}, {1, 2, 3}, 0, "All computed slopes are zero, unable to perform Theil-Sen estimation"},
        {{1}, {1}, 0, "All computed slopes are zero, unable to perform Theil-Sen estimation"},
        {{1, 2, 3}, {4, 4, 4}, 0, "Slope is zero, unable to compute scaling factors"},
        // A subset of one point has no pair.
        {{1, 2, 3}, {1, 2, 3}, 1, "All computed slopes are zero, unable to perform Theil-Sen estimation"},
    };
    for (const auto& c : cases) {
        auto fit = theil_sen(c.x, c.y, c.max_points, 0.0F, 1.0F);
        ASSERT_FALSE(fit.has_value());
        EXPECT_EQ(fit.error().message(), c.message);
    }
}

TEST(TheilSen, RandomSubsetInvariants) {
    // Points on one line: every subset gives the same slope, and the intercept is taken over
    // all points, so the subsampled fit is exact whatever is drawn.
    F32s x, y;
    for (int i = 0; i < 200; ++i) {
        // The x values are multiples of 0.25, so 3x - 2 is exact in float and no rounding moves a
        // point off the line.
        x.push_back(static_cast<float>(i % 37) + 0.25F * static_cast<float>(i / 37));
        y.push_back(3.0F * x.back() - 2.0F);
    }
    for (int run = 0; run < 20; ++run) {
        auto fit = theil_sen(x, y, 10, 0.0F, 1.0F);
        ASSERT_TRUE(fit.has_value());
        EXPECT_FLOAT_EQ(fit->scale, 1.0F / 3.0F);
        // The intercept is -2 and the slope 3, so from shift 0 and scale 1 the new shift is 0 -
        // (-2) / 3.
        EXPECT_FLOAT_EQ(fit->shift, -(-2.0F / 3.0F));
    }
    // Noisy points: subsets differ, but the fit stays within the range of pairwise slopes.
    F32s noisy = y;
    for (std::size_t i = 0; i < noisy.size(); ++i) noisy[i] += (i % 2 == 0) ? 0.5F : -0.5F;
    for (int run = 0; run < 20; ++run) {
        auto fit = theil_sen(x, noisy, 20, 0.0F, 1.0F);
        ASSERT_TRUE(fit.has_value());
        EXPECT_TRUE(std::isfinite(fit->scale) && std::isfinite(fit->shift));
        // With an input scale of 1, the inverse of the new scale is the fitted slope. The noise
        // changes a pair's slope by 0 or by 1 / dx, so just the pairs 0.25 apart can turn negative
        // (3 - 4 = -1), and they are too few to pull the median below zero.
        EXPECT_GT(1.0F / fit->scale, 0.0F);
    }
}

TEST(Quantiles, Values) {
    const F32s data{4, 1, 3, 2};
    // Results come back in the order asked for, and the data need not be sorted. Quantile 0.25 of
    // four values lies at 0.25 * 3 = 0.75, between the sorted values 1 and 2, which gives 1.75.
    auto q = calculate_quantiles(data, F32s{0.5F, 0.0F, 1.0F, 0.25F});
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(*q, (F32s{2.5F, 1.0F, 4.0F, 1.75F}));
}

TEST(Quantiles, Errors) {
    EXPECT_EQ(calculate_quantiles(F32s{}, F32s{0.5F}).error().message(), "Empty data vec provided");
    EXPECT_EQ(calculate_quantiles(F32s{1}, F32s{}).error().message(), "Empty quantiles vec provided");
    // The valid 0.5 in front does not help: one value out of range fails the whole call, and the
    // message names that value.
    EXPECT_EQ(calculate_quantiles(F32s{1}, F32s{0.5F, 1.5F}).error().message(),
              "Invalid quantile value: 1.5 (must be between 0.0 and 1.0)");
    EXPECT_EQ(calculate_quantiles(F32s{1}, F32s{-0.25F}).error().message(),
              "Invalid quantile value: -0.25 (must be between 0.0 and 1.0)");
}

// Every quantile equals, bit for bit, the one of a stable sort of the input by the total
// order (NaN last, equal values in input order), on short and long inputs with duplicates,
// zeros of both signs, infinities and NaNs with different payloads.
TEST(Quantiles, EqualThoseOfAStableSortBitForBit) {
    std::mt19937 rng(3);
    std::normal_distribution<float> normal(0.0F, 10.0F);
    // A quiet NaN with the index in its low bits, so that a bitwise comparison can tell which NaN
    // was picked.
    const auto nan_with = [](std::uint32_t payload) { return std::bit_cast<float>(0x7FC00000U | payload); };
    const std::vector<std::function<float(std::size_t)>> patterns{
        [&](std::size_t) { return normal(rng); },
        [&](std::size_t) { return static_cast<float>(rng() % 12); },  // dwells
        [&](std::size_t i) { return i % 3 == 0 ? (rng() % 2 == 0 ? 0.0F : -0.0F) : normal(rng); },
        [&](std::size_t i) {
            // NaN is tested first, so an index divisible by both 7 and 11 gives a NaN and not an
            // infinity.
            if (i % 7 == 0) return nan_with(static_cast<std::uint32_t>(i));
            if (i % 11 == 0) return (rng() % 2 == 0 ? 1.0F : -1.0F) * std::numeric_limits<float>::infinity();
            return normal(rng);
        },
    };
    F32s quantiles;
    for (int q = 0; q <= 100; ++q) quantiles.push_back(static_cast<float>(q) / 100.0F);
    for (const std::size_t n : {1UL, 5UL, 255UL, 256UL, 257UL, 5000UL}) {
        for (std::size_t p = 0; p < patterns.size(); ++p) {
            F32s data(n);
            for (std::size_t i = 0; i < n; ++i) data[i] = patterns[p](i);
            F32s sorted = data;
            // A plain a < b is no valid ordering once NaNs are present, and std::stable_sort
            // requires one. Here a NaN comes after every number and two NaNs count as equal. 0.0
            // and -0.0 are equal as well, so they keep their input order, which the bitwise check
            // below can see.
            std::stable_sort(sorted.begin(), sorted.end(), [](float a, float b) {
                return std::isnan(a) || std::isnan(b) ? !std::isnan(a) && std::isnan(b) : a < b;
            });
            auto got = calculate_quantiles(data, quantiles);
            ASSERT_TRUE(got.has_value());
            for (std::size_t k = 0; k < quantiles.size(); ++k) {
                const auto [lo, hi, frac] = detail::quantile_position(quantiles[k], n);
                // When lo equals hi the element is taken as it is, since 0 * infinity would turn
                // an infinite value into NaN. The interpolation has to keep this form: lo + frac *
                // (hi - lo) can round differently and fail the bitwise comparison.
                const float want = lo == hi ? sorted[lo] : frac * sorted[hi] + (1.0F - frac) * sorted[lo];
                // Which NaN an interpolation between two NaNs gives is up to the compiler.
                if (lo != hi && std::isnan(want)) {
                    ASSERT_TRUE(std::isnan((*got)[k]));
                    continue;
                }
                // Comparing bits tells 0.0 from -0.0 and lets a NaN match itself; a float
                // comparison does neither.
                ASSERT_EQ(std::bit_cast<std::uint32_t>((*got)[k]), std::bit_cast<std::uint32_t>(want))
                    << "pattern " << p << ", n " << n << ", quantile " << quantiles[k];
            }
        }
    }
}

TEST(Quantiles, PositionRoundingUpIsClampedToLastElement) {
    struct Case {
        float q;
        std::uint64_t n;
        std::uint64_t lo, hi;
        float frac;
    };
    // Floats of this size are 2 apart, so 2^24 + 3 is a tie and goes to the even neighbour 2^24 +
    // 4. Without the clamp, quantile 1.0 would give index n, one past the last element.
    const std::uint64_t big = (std::uint64_t{1} << 24) + 4;  // n - 1 = 2^24 + 3 rounds up to n
    const std::vector<Case> cases{
        {0.5F, 4, 1, 2, 0.5F},
        {1.0F, 4, 3, 3, 0.0F},
        {0.0F, 1, 0, 0, 0.0F},
        {1.0F, big, big - 1, big - 1, 0.0F},
        {std::numeric_limits<float>::quiet_NaN(), 10, 0, 0, 0.0F},
    };
    for (const auto& c : cases) {
        const auto pos = detail::quantile_position(c.q, c.n);
        EXPECT_EQ(pos.lo, c.lo) << c.q << " of " << c.n;
        EXPECT_EQ(pos.hi, c.hi) << c.q << " of " << c.n;
        // For a NaN quantile just the indices are fixed, both 0; as they are equal, no
        // interpolation is needed and frac does not matter.
        if (!std::isnan(c.q)) {
            EXPECT_EQ(pos.frac, c.frac) << c.q << " of " << c.n;
        }
    }
}

// The median equals the middle of the sorted input (NaN last): sizes on both sides of the
// windowed selection's threshold, and inputs that defeat its pivot sample (sorted, all equal,
// the sampled positions holding one value), with duplicates, both zeros and NaNs.
TEST(TheilSen, MedianEqualsTheSortedMedian) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(1.0F, 3.0F);
    const auto draw = [&] { return normal(rng); };
    struct Pattern {
        const char* name;
        std::function<float(std::size_t i, std::size_t n)> value;
    };
    // The last pattern places 7.0 at a regular step that depends on n: for 40000 values the step
    // is 40000 / 4096 + 1 = 10. Below 4096 values the step is 1, so the whole input is 7.0.
    const std::vector<Pattern> patterns{
        {"continuous", [&](std::size_t, std::size_t) { return draw(); }},
        {"few values", [&](std::size_t, std::size_t) { return static_cast<float>(rng() % 5) - 2.0F; }},
        {"zeros of both signs", [&](std::size_t, std::size_t) { return rng() % 2 == 0 ? 0.0F : -0.0F; }},
        {"some NaN", [&](std::size_t, std::size_t) { return rng() % 50 == 0 ? nan : draw(); }},
        {"mostly NaN", [&](std::size_t, std::size_t) { return rng() % 5 < 3 ? nan : draw(); }},
        {"ascending", [](std::size_t i, std::size_t) { return static_cast<float>(i); }},
        {"descending", [](std::size_t i, std::size_t n) { return static_cast<float>(n - i); }},
        {"sampled positions equal",
         [&](std::size_t i, std::size_t n) { return i % (n / 4096 + 1) == 0 ? 7.0F : draw(); }},
    };
    for (const std::size_t n : {1UL, 2UL, 3UL, 10UL, 16383UL, 16384UL, 16385UL, 40000UL, 40001UL}) {
        for (const auto& pattern : patterns) {
            F32s values(n);
            for (std::size_t i = 0; i < n; ++i) values[i] = pattern.value(i, n);
            // Copied before the call, because median_in_place gets the vector itself and the
            // expected value must not depend on what it does to the order.
            F32s sorted = values;
            std::stable_sort(sorted.begin(), sorted.end(), [](float a, float b) {
                return std::isnan(a) || std::isnan(b) ? !std::isnan(a) && std::isnan(b) : a < b;
            });
            // An even count takes the mean of the two middle values, so one NaN among them makes
            // the median NaN. That is why NaN is checked separately below.
            const float want = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) * 0.5F;
            const float got = detail::median_in_place(values);
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(got)) << pattern.name << ", n " << n;
            } else {
                // This compares as floats, so the sign of a zero median is not checked.
                EXPECT_EQ(got, want) << pattern.name << ", n " << n;
            }
        }
    }
}

// A read whose raw signal is exactly scale * level + shift, with varied dwells.
struct Read {
    // Base i covers the samples from map[i] up to, but not including, map[i + 1], so map has one
    // entry more than levels.
    U64s map;
    F32s levels;
    F32s signal;
};

Read exact_read(float scale, float shift) {
    Read r;
    r.map.push_back(0);
    for (int i = 0; i < 40; ++i) {
        // 7 shares no factor with 11, so the levels run through all 11 steps from -1.0 to 1.5.
        // They are multiples of 0.25, which keeps the signal exact for the scale and shift used
        // below.
        const float level = static_cast<float>((i * 7) % 11) * 0.25F - 1.0F;
        // Dwells run through 3 to 11 samples, which gives the percentile filter both short and
        // long bases to drop.
        const std::uint64_t dwell = 3 + static_cast<std::uint64_t>((i * 5) % 9);
        r.levels.push_back(level);
        for (std::uint64_t s = 0; s < dwell; ++s) r.signal.push_back(level * scale + shift);
        r.map.push_back(r.map.back() + dwell);
    }
    return r;
}

// The defaults suit the 40-base read: 2 bases are cut at each end and at least 5 must be left
// after the filters.
RescaleAlgo least_squares_algo(float lower = 0.1F, float upper = 0.9F, float min_abs = 0.2F, std::uint64_t truncate = 2,
                               std::uint64_t min_kept = 5) {
    return RescaleAlgo{RescaleAlgo::LeastSquares{lower, upper, min_abs, truncate, min_kept}};
}

TEST(FineRescale, ExactSignalKeepsOrRecoversScaling) {
    const Read r = exact_read(2.0F, 10.0F);
    for (const auto& algo : {least_squares_algo(), RescaleAlgo{RescaleAlgo::TheilSen{0.1F, 0.9F, 0.2F, 2, 5, 0}}}) {
        // Already right: slope 1, intercept 0.
        auto same = rescale(r.map, r.levels, r.signal, algo, 2.0F, 10.0F);
        ASSERT_TRUE(same.has_value()) << same.error().message();
        EXPECT_EQ(*same, (ShiftScale{.shift = 10.0F, .scale = 2.0F})) << algo.debug();
        // From the identity normalisation the line is recovered.
        auto recovered = rescale(r.map, r.levels, r.signal, algo, 1.0F, 0.0F);
        ASSERT_TRUE(recovered.has_value());
        // Unnormalised, x is 2 * level + 10, so the fit finds slope 0.5 and intercept -5. The
        // scale becomes 1 / 0.5 = 2 and the shift 0 + 5 / 0.5 = 10.
        EXPECT_FLOAT_EQ(recovered->scale, 2.0F);
        EXPECT_FLOAT_EQ(recovered->shift, 10.0F);
    }
}

TEST(FineRescale, ErrorTable) {
    struct Case {
        const char* name;
        U64s map;
        std::size_t levels;
        std::size_t signal;
        RescaleAlgo algo;
        std::string message;
    };
    // The 14 dwells are 1, 100, then 5 to 14, then 1, 100. Cutting 2 bases at each end leaves the
    // ten from 5 to 14.
    const U64s map14{0, 1, 101, 106, 112, 119, 127, 136, 146, 157, 169, 182, 196, 197, 297};
    // The order of the checks matters to the messages. The last two cases have 2 bases where 5 are
    // needed, yet they report the map, so the map is checked before the base count. The case
    // without bases asks for none, gets past the counts and fails at the quantiles.
    const std::vector<Case> cases{
        {"empty map", {}, 0, 10, least_squares_algo(), "Empty signal to sequence map"},
        {"levels length", {0, 1, 2, 3, 4}, 3, 10, least_squares_algo(),
         "Invalid levels vec length: 3 (expected_length: 4"},
        {"too few bases", {0, 1, 2, 3, 4, 5}, 5, 10, least_squares_algo(0.1F, 0.9F, 0.2F, 0, 10),
         "Not enough bases for rescaling: 5 (need >10)"},
        {"too short to truncate", map14, 14, 300, least_squares_algo(0.0F, 1.0F, 0.0F, 8, 1),
         "Sequence is too short for truncation: 14 (2*8 would be truncated)"},
        {"too short after truncation", map14, 14, 300, least_squares_algo(0.0F, 1.0F, 0.0F, 3, 10),
         "Sequence is too short after truncation: 8 remaining after trimming (need >10)"},
        {"lower percentile first", map14, 14, 300, least_squares_algo(1.5F, -1.0F, 0.0F, 2, 10),
         "Failed to calculate the quantiles: Invalid quantile value: 1.5 (must be between 0.0 and 1.0)"},
        {"filters leave too few", map14, 14, 300, least_squares_algo(0.0F, 1.0F, 100.0F, 2, 10),
         "Not enough bases for rescaling: 0 (need >10)"},
        {"no bases", {0}, 0, 10, least_squares_algo(0.1F, 0.9F, 0.2F, 0, 0),
         "Failed to calculate the quantiles: Empty data vec provided"},
        {"map past signal", {0, 5, 20}, 2, 10, least_squares_algo(),
         "Signal to sequence map exceeds the signal: 20 (map end) vs 10 (signal length)"},
        {"decreasing map", {0, 5, 3}, 2, 10, least_squares_algo(), "Signal to sequence map decreases at position 2"},
    };
    for (const auto& c : cases) {
        // Zeros are enough, since the cases differ in map, lengths and settings and all fail
        // before a line is fitted. With levels of 0 and a minimum of 100, the level filter drops
        // every base.
        const F32s levels(c.levels, 0.0F);
        const F32s signal(c.signal, 0.0F);
        auto result = rescale(c.map, levels, signal, c.algo, 1.0F, 0.0F);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().message(), c.message) << c.name;
    }
}

TEST(FineRescale, ExactlyMinimumAfterTruncationAndStrictFilters) {
    // 14 bases, 2 truncated at each end: exactly 10 remain. The truncated bases hold the
    // shortest and longest dwells, so with percentiles 0 and 1 the strict bounds keep all 10.
    const U64s map{0, 1, 101, 106, 112, 119, 127, 136, 146, 157, 169, 182, 196, 197, 297};
    // The mean is the same with and without the truncated bases: 77 / 14 and 55 / 10.
    const F32s levels{0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 11};  // mean 5.5: none equals it
    F32s signal;
    for (std::size_t i = 0; i < levels.size(); ++i) signal.insert(signal.end(), map[i + 1] - map[i], levels[i] * 4.0F + 1.0F);
    // The dwell bounds come from all 14 bases, so they are 1 and 100 and the kept dwells 5 to 14
    // lie strictly inside. Bounds taken from the ten kept bases would be 5 and 14 and would drop
    // two of them. Ten bases pass a minimum of 10, although the error text says more than 10 are
    // needed.
    auto fit = rescale(map, levels, signal, least_squares_algo(0.0F, 1.0F, 0.0F, 2, 10), 1.0F, 0.0F);
    ASSERT_TRUE(fit.has_value()) << fit.error().message();
    EXPECT_FLOAT_EQ(fit->scale, 4.0F);
    EXPECT_FLOAT_EQ(fit->shift, 1.0F);
    // One more base needed than is left: fails on the count.
    auto short_by_one = rescale(map, levels, signal, least_squares_algo(0.0F, 1.0F, 0.0F, 2, 11), 1.0F, 0.0F);
    ASSERT_FALSE(short_by_one.has_value());
    EXPECT_EQ(short_by_one.error().message(), "Sequence is too short after truncation: 10 remaining after trimming (need >11)");
    // The upper bound 1.0 is strict: the base with the largest kept dwell (index 11) is also
    // excluded once the truncated long bases are gone from the quantile's reach.
    const U64s flat_ends{0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 61, 66, 71};
    F32s signal2;
    for (std::size_t i = 0; i < levels.size(); ++i) signal2.insert(signal2.end(), flat_ends[i + 1] - flat_ends[i], levels[i]);
    // Every dwell is 5 except that of base 11, which is 6. The bounds are therefore 5 and 6, and
    // no base lies strictly between them.
    auto strict = rescale(flat_ends, levels, signal2, least_squares_algo(0.0F, 1.0F, 0.0F, 2, 1), 1.0F, 0.0F);
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error().message(), "Not enough bases for rescaling: 0 (need >1)");
}

TEST(RoughRescale, CentresAndClipping) {
    // Four bases of four samples; centres at 2, 6, 10, 14.
    const U64s map{0, 4, 8, 12, 16};
    F32s signal(16);
    for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = static_cast<float>(i);
    const F32s levels{10, 20, 30, 40};
    const F32s quantiles{0.0F, 1.0F};

    // The first list holds quantiles of the normalised signal and the second those of the levels,
    // so entries at the same index form one point for the fit.
    auto all = prep_rough_rescale(map, levels, signal, 2.0F, 0.0F, quantiles, 0, true);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->first, (F32s{1.0F, 7.0F}));  // (2 - 0) / 2 and (14 - 0) / 2
    EXPECT_EQ(all->second, (F32s{10.0F, 40.0F}));

    auto clipped = prep_rough_rescale(map, levels, signal, 1.0F, 0.0F, quantiles, 1, true);
    ASSERT_TRUE(clipped.has_value());
    // One base is clipped at each end of both lists, leaving centres 6 and 10 with levels 20 and
    // 30; clipping just one list would pair quantiles of different bases.
    EXPECT_EQ(clipped->first, (F32s{6.0F, 10.0F}));
    EXPECT_EQ(clipped->second, (F32s{20.0F, 30.0F}));

    // Clipping that would leave nothing is not applied.
    auto unclipped = prep_rough_rescale(map, levels, signal, 1.0F, 0.0F, quantiles, 2, true);
    // Two bases from each end would use up all four, so the result equals the one without
    // clipping.
    ASSERT_TRUE(unclipped.has_value());
    EXPECT_EQ(unclipped->first, (F32s{2.0F, 14.0F}));

    // Whole signal: every sample of the kept bases.
    auto whole = prep_rough_rescale(map, levels, signal, 1.0F, 0.0F, quantiles, 0, false);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->first, (F32s{0.0F, 15.0F}));
    auto whole_clipped = prep_rough_rescale(map, levels, signal, 1.0F, 0.0F, quantiles, 1, false);
    ASSERT_TRUE(whole_clipped.has_value());
    // Bases 1 and 2 cover samples 4 to 11, so clipping counts bases here too, not samples.
    EXPECT_EQ(whole_clipped->first, (F32s{4.0F, 11.0F}));

    // Centres beyond the signal are skipped.
    auto beyond = prep_rough_rescale(U64s{0, 4, 8, 40, 50}, levels, signal, 1.0F, 0.0F, quantiles, 0, true);
    ASSERT_TRUE(beyond.has_value());
    // The centres are 2, 6, 24 and 45, and the signal has 16 samples, so the last two are left
    // out. Fine rescaling rejects a map that runs past the signal; this preparation step accepts
    // it.
    EXPECT_EQ(beyond->first, (F32s{2.0F, 6.0F}));
}

TEST(RoughRescale, FitsAndErrors) {
    // Signal samples are 3 * level + 5 at every centre.
    const F32s levels{-2, -1, 0, 1, 2, 3, 4, 5};
    U64s map{0};
    F32s signal;
    for (const float level : levels) {
        for (int s = 0; s < 3; ++s) signal.push_back(3.0F * level + 5.0F);
        map.push_back(map.back() + 3);
    }
    const F32s quantiles{0.0F, 0.5F, 1.0F};
    // The signal rises with the level, so equal quantiles belong together: levels -2, 1.5 and 5
    // meet samples -1, 9.5 and 20. The line through them has slope 1/3 and intercept -5/3, which
    // gives scale 3 and shift 5.
    auto ls = rough_rescale_lstsq(map, levels, signal, quantiles, 0, 1.0F, 0.0F, true);
    ASSERT_TRUE(ls.has_value());
    EXPECT_EQ(*ls, (ShiftScale{.shift = 5.0F, .scale = 3.0F}));
    auto ts = rough_rescale_theil_sen(map, levels, signal, quantiles, 0, 1.0F, 0.0F, true);
    ASSERT_TRUE(ts.has_value());
    EXPECT_FLOAT_EQ(ts->scale, 3.0F);
    EXPECT_FLOAT_EQ(ts->shift, 5.0F);

    EXPECT_EQ(rough_rescale_lstsq(U64s{}, levels, signal, quantiles, 0, 1.0F, 0.0F, false).error().message(),
              "Failed to prepare the data: Empty seq_to_sig_map");
    EXPECT_EQ(rough_rescale_lstsq(map, levels, signal, F32s{}, 0, 1.0F, 0.0F, true).error().message(),
              "Failed to calculate the quantiles: Empty quantiles vec provided");
    // All signal quantiles are equal here, so x is constant: Theil-Sen has no pair to take a slope
    // from and returns its error with a prefix.
    const F32s flat(signal.size(), 1.0F);
    EXPECT_EQ(rough_rescale_theil_sen(map, levels, flat, quantiles, 0, 1.0F, 0.0F, true).error().message(),
              "Thein Sen calculation failed: All computed slopes are zero, unable to perform Theil-Sen estimation");
    // A flat signal leaves the least-squares normalisation unchanged.
    EXPECT_EQ(*rough_rescale_lstsq(map, levels, flat, quantiles, 0, 2.0F, 1.0F, true),
              (ShiftScale{.shift = 1.0F, .scale = 2.0F}));
}

}  // namespace
