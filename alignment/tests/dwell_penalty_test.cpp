#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "alignment/core/refinement/refinement_core/bands.hpp"
#include "alignment/core/refinement/refinement_core/dp_algorithm.hpp"
#include "alignment/execute/refine_settings.hpp"
#include "helper/logger.hpp"

namespace {

using namespace alignment::core::refinement::refinement_core;
using alignment::execute::RefineAlgo;
using alignment::execute::RefineSettings;
using F32s = std::vector<float>;
using I32s = std::vector<std::int32_t>;
using U64s = std::vector<std::uint64_t>;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(ShortDwellPenalty, TableCases) {
    struct Case {
        float target, limit, weight;
        F32s want;
    };
    const std::vector<Case> cases{
        {4.0F, 3.0F, 0.5F, {8.0F, 4.5F, 2.0F}},        // the defaults
        {4.0F, 3.9F, 0.5F, {8.0F, 4.5F, 2.0F}},        // truncated toward zero
        {4.0F, 5.0F, 0.5F, {8.0F, 4.5F, 2.0F, 0.5F}},  // limit above target: target used
        {4.0F, 0.0F, 0.5F, {}},
        {4.0F, 0.5F, 0.5F, {}},
        {4.0F, -1.0F, 0.5F, {}},  // negative and NaN limits give an empty table
        {4.0F, kNaN, 0.5F, {}},
        {2.5F, 2.0F, 2.0F, {12.5F, 4.5F}},
    };
    for (const auto& c : cases) {
        auto table = calculate_short_dwell_penalty_vec(RefineAlgo::DwellPenalty{c.target, c.limit, c.weight});
        ASSERT_TRUE(table.has_value()) << c.limit;
        EXPECT_EQ(*table, c.want) << "target " << c.target << " limit " << c.limit;
    }
}

TEST(ShortDwellPenalty, LargestAcceptedLimit) {
    const float max = alignment::execute::kMaxDwellPenaltyLimit;
    auto at_max = calculate_short_dwell_penalty_vec(RefineAlgo::DwellPenalty{max, max, 1.0F});
    ASSERT_TRUE(at_max.has_value());
    EXPECT_EQ(at_max->size(), static_cast<std::size_t>(max));
    // A large limit with a small target is fine: the target bounds the table.
    EXPECT_TRUE(calculate_short_dwell_penalty_vec(RefineAlgo::DwellPenalty{4.0F, 1e30F, 1.0F}).has_value());

    auto above = calculate_short_dwell_penalty_vec(RefineAlgo::DwellPenalty{5e6F, 1048577.0F, 1.0F});
    ASSERT_FALSE(above.has_value());
    EXPECT_EQ(above.error().message(),
              "Dwell penalty limit too large: 1048577 (max. 1048576, one penalty table entry per sample)");
}

TEST(DwellPenaltyRow, CellsTable) {
    const F32s defaults{8.0F, 4.5F, 2.0F};
    struct Case {
        const char* name;
        F32s previous;
        F32s signal;
        std::uint64_t diff;
        F32s penalty;
        F32s want_scores;
        I32s want_traceback;
    };
    const std::vector<Case> cases{
        // Row 0: short dwells pay their penalty, from cell L on the plain cumulative cost.
        {"first row", {0, kInf, kInf, kInf, kInf}, {1, 1, 1, 1, 1}, 1, defaults, {9, 6.5F, 5, 4, 5}, {0, 1, 2, 3, 4}},
        // A single-cell first row: the fallback (100) beats a costly one-sample dwell.
        {"first row single cell", {0}, {10}, 1, defaults, {100}, {-1}},
        // d = 0: cell 0 is the fallback, cell i never uses a dwell of i + 1 samples.
        {"same start", {1, 2, 3}, {0, 0, 0}, 0, defaults, {103, 9, 5.5F}, {-1, 0, 1}},
        // Empty table: zone cells take the smaller of fallback and Viterbi cell, others stay.
        {"no penalty", {1, 2, 3}, {0, 0, 0, 0}, 1, {}, {1, 1, 1, 1}, {0, 1, 2, 3}},
        // An exactly matching one-sample base still pays 8.0.
        {"exact one sample", {0, 50}, {0}, 1, defaults, {8}, {0}},
    };
    for (const auto& c : cases) {
        F32s scores(c.signal.size(), kInf);
        I32s traceback(c.signal.size(), 0);
        DwellPenaltyScratch scratch;
        forward_step_dwell_penalty(scores, traceback, c.previous, 0.0F, c.signal, c.diff, c.penalty, scratch);
        EXPECT_EQ(scores, c.want_scores) << c.name;
        EXPECT_EQ(traceback, c.want_traceback) << c.name;
    }
}

TEST(DwellPenaltyRefinement, WorkedExample) {
    const U64s map{0, 4, 5, 9};
    const F32s levels{0, 1, 0};
    const F32s signal{0, 0, 0, 0, 1, 0, 0, 0, 0};
    auto band = Band::compute_signal_band(map, 3, 2, true);
    ASSERT_TRUE(band.has_value());
    ASSERT_TRUE(band->convert_to_sequence_band(2).has_value());
    EXPECT_EQ(band->start, (U64s{0, 1, 2}));
    EXPECT_EQ(band->end, (U64s{7, 8, 9}));

    RefineSettings settings;
    settings.half_bandwidth = 2;
    settings.adjust_band_min_size = 2;
    settings.refinement_algo = RefineAlgo{RefineAlgo::Viterbi{}};
    auto viterbi = refinement(map, signal, levels, settings);
    ASSERT_TRUE(viterbi.has_value()) << viterbi.error().message();
    EXPECT_EQ(*viterbi, (U64s{0, 4, 5, 9}));

    settings.refinement_algo = RefineAlgo{RefineAlgo::DwellPenalty{4.0F, 3.0F, 0.5F}};
    auto dwell = refinement(map, signal, levels, settings);
    ASSERT_TRUE(dwell.has_value()) << dwell.error().message();
    EXPECT_EQ(*dwell, (U64s{0, 4, 6, 9}));
}

TEST(DwellPenaltyRefinement, BadlyFittingSignalFailsInsteadOfLeavingTheMatrix) {
    // A strong penalty on signal that fits no level: the last base's best cell is a fallback
    // beyond the end of the previous row, so the traceback would trace base 1 from sample 12,
    // outside its row. The pass fails with an error instead of reading another row.
    RefineSettings settings;
    settings.half_bandwidth = 2;
    settings.adjust_band_min_size = 2;
    settings.refinement_algo = RefineAlgo{RefineAlgo::DwellPenalty{7.0F, 5.0F, 10.0F}};
    const F32s signal{0, 0, 1, 2, -1, 3, 3, 3, -3, -2, 2, 3, 0};
    auto refined = refinement(U64s{0, 5, 8, 13}, signal, F32s{0, 3, -2}, settings);
    ASSERT_FALSE(refined.has_value());
    EXPECT_EQ(refined.error().message(), "Traceback left the band at base 1 (sample 12)");
}

TEST(DwellPenaltyRefinement, LimitAboveTargetWarnsOncePerPass) {
    const auto dir = std::filesystem::temp_directory_path() / ("quorvel_dwell_log_" + std::to_string(::getpid()));
    const auto log_path = dir / "log.txt";
    auto installed = helper::logger::setup_logger(log_path, helper::logger::LevelFilter::Warn, {}, false);
    ASSERT_TRUE(installed.has_value()) << installed.error().message();

    RefineSettings settings;
    settings.half_bandwidth = 2;
    settings.adjust_band_min_size = 2;
    settings.refinement_algo = RefineAlgo{RefineAlgo::DwellPenalty{4.0F, 5.0F, 0.5F}};
    const F32s signal{0, 0, 0, 0, 1, 0, 0, 0, 0};
    for (int pass = 0; pass < 2; ++pass) {
        auto refined = refinement(U64s{0, 4, 5, 9}, signal, F32s{0, 1, 0}, settings);
        ASSERT_TRUE(refined.has_value());
    }
    helper::logger::detail::uninstall_for_tests();

    std::ifstream in(log_path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string expected =
        "calculate_short_dwell_penalty_vec: limit (5) exceeds target (4) - using target as limit";
    std::size_t count = 0;
    for (std::size_t pos = text.str().find(expected); pos != std::string::npos;
         pos = text.str().find(expected, pos + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 2U) << text.str();
    std::filesystem::remove_all(dir);
}

}  // namespace
