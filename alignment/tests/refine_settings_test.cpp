/*
 * Pins the exact text that the refinement settings print and the rule that caps the dwell penalty
 * limit. The algorithm types are wrapped variants, built by passing one alternative to the
 * wrapper, and the text shows the alternative's name followed by its fields. The whole settings
 * object nests those same texts, so a change in how one variant prints also changes the text of
 * the object holding it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alignment/execute/refine_settings.hpp"
#include "helper/display.hpp"

namespace {

using namespace alignment::execute;

TEST(RefineSettingsDebug, Variants) {
    struct Case {
        std::string got;
        std::string want;
    };
    // Floats keep a decimal point even when whole (4.0), while integers print without one (10). An
    // alternative without fields prints as its bare name, and an empty quantile list as [].
    const std::vector<Case> cases{
        {debug_string(RefineAlgo{RefineAlgo::DwellPenalty{4.0F, 3.0F, 0.5F}}),
         "DwellPenalty { target: 4.0, limit: 3.0, weight: 0.5 }"},
        {debug_string(RefineAlgo{RefineAlgo::Viterbi{}}), "Viterbi"},
        {debug_string(WhichToRefine::Both), "Both"},
        {debug_string(WhichToRefine::Query), "Query"},
        {debug_string(WhichToRefine::Reference), "Reference"},
        {debug_string(RescaleAlgo{RescaleAlgo::LeastSquares{0.1F, 0.9F, 0.2F, 10, 10}}),
         "LeastSquares { dwell_filter_lower_percentile: 0.1, dwell_filter_upper_percentile: 0.9, min_abs_level: 0.2, "
         "n_bases_truncate: 10, min_num_filtered_levels: 10 }"},
        {debug_string(RescaleAlgo{RescaleAlgo::TheilSen{0.1F, 0.9F, 0.2F, 10, 10, 1000}}),
         "TheilSen { dwell_filter_lower_percentile: 0.1, dwell_filter_upper_percentile: 0.9, min_abs_level: 0.2, "
         "n_bases_truncate: 10, min_num_filtered_levels: 10, max_points: 1000 }"},
        {debug_string(RoughRescaleAlgo{RoughRescaleAlgo::NoRoughRescaling{}}), "NoRoughRescaling"},
        {debug_string(RoughRescaleAlgo{RoughRescaleAlgo::LeastSquares{{0.05F, 0.5F, 1.0F}, 10, true}}),
         "LeastSquares { quantiles: [0.05, 0.5, 1.0], clip_bases: 10, use_base_center: true }"},
        {debug_string(RoughRescaleAlgo{RoughRescaleAlgo::TheilSen{{}, 0, false}}),
         "TheilSen { quantiles: [], clip_bases: 0, use_base_center: false }"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(RefineSettingsDebug, WholeSettingsAndGenericDebug) {
    // Every field that the expected text shows is set here, so the comparison does not depend on
    // default values.
    RefineSettings s;
    s.which_map_to_refine = WhichToRefine::Both;
    s.refinement_algo = RefineAlgo{RefineAlgo::Viterbi{}};
    s.n_refinement_iters = 0;
    s.half_bandwidth = 5;
    s.adjust_band_min_size = 2;
    s.rescale_algo = RescaleAlgo{RescaleAlgo::LeastSquares{0.1F, 0.9F, 0.2F, 10, 10}};
    s.rough_rescale_algo = RoughRescaleAlgo{RoughRescaleAlgo::NoRoughRescaling{}};
    s.normalize_levels = true;
    const std::string want =
        "RefineSettings { which_map_to_refine: Both, refinement_algo: Viterbi, n_refinement_iters: 0, "
        "half_bandwidth: 5, adjust_band_min_size: 2, rescale_algo: LeastSquares { dwell_filter_lower_percentile: 0.1, "
        "dwell_filter_upper_percentile: 0.9, min_abs_level: 0.2, n_bases_truncate: 10, min_num_filtered_levels: 10 }, "
        "rough_rescale_algo: NoRoughRescaling, normalize_levels: true }";
    EXPECT_EQ(debug_string(s), want);
    // The free function, the member and the generic helper must all give the same text; the helper
    // also has to work for a plain enum.
    EXPECT_EQ(s.debug(), want);
    EXPECT_EQ(helper::display::debug(s), want);
    EXPECT_EQ(helper::display::debug(WhichToRefine::Query), "Query");
}

TEST(RefineSettings, EffectiveDwellPenaltyLimit) {
    // The smaller of target and limit wins: 3 stays below the target 4, but 5 is cut to 4. A limit
    // of 1e9 is likewise cut to its target 2000, which is still under the overall maximum.
    EXPECT_EQ(effective_dwell_penalty_limit(4.0F, 3.0F), 3.0F);
    EXPECT_EQ(effective_dwell_penalty_limit(4.0F, 5.0F), 4.0F);
    EXPECT_EQ(effective_dwell_penalty_limit(2000.0F, 1e9F), 2000.0F);
    EXPECT_EQ(kMaxDwellPenaltyLimit, 1048576.0F);  // 2^20 table entries
}

}  // namespace
