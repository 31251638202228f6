/*
 * Tests the refinement of a sequence-to-signal map, where entry i is the sample at which base i
 * starts and the last entry is the end of the final base. Some tests run refinement() from
 * starting map to refined map, others drive a single stage: band construction, one Viterbi row,
 * traceback, or banded_dp on a hand-made band. Inputs are small enough to work out on paper, and
 * results and error messages are compared exactly. A last test feeds random reads through the
 * whole chain and checks only the properties a refined map must have. The log test installs a
 * logger and removes it again, so that it does not stay active for the tests that follow.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <limits>
#include <random>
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

// Serves both as an unreachable cell score in the row tests and as an oversized dwell setting in
// the error table.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Sets only the three fields the tests vary; the rest of RefineSettings keeps its defaults, so a
// change to those defaults can reach these tests.
RefineSettings settings_with(RefineAlgo algo, std::uint64_t half_bandwidth, std::uint64_t min_band) {
    RefineSettings s;
    s.refinement_algo = algo;
    s.half_bandwidth = half_bandwidth;
    s.adjust_band_min_size = min_band;
    return s;
}

const RefineAlgo kViterbi{RefineAlgo::Viterbi{}};
const RefineAlgo kDwellDefaults{RefineAlgo::DwellPenalty{4.0F, 3.0F, 0.5F}};

TEST(Refinement, WorkedExampleBands) {
    const U64s map{0, 2, 6, 9};
    auto band = Band::compute_signal_band(map, 3, 1, true);
    ASSERT_TRUE(band.has_value());
    // One entry per sample, giving a half-open range of bases: the mapped base plus or minus the
    // half bandwidth, clamped to the read. Sample 2 maps to base 1, hence [0, 3); sample 6 maps to
    // base 2, hence [1, 3), because the upper end 4 is cut to the 3 bases.
    EXPECT_EQ(band->start, (U64s{0, 0, 0, 0, 0, 0, 1, 1, 1}));
    EXPECT_EQ(band->end, (U64s{2, 2, 3, 3, 3, 3, 3, 3, 3}));
    // Conversion works in place and turns the band round: one entry per base, holding a half-open
    // range of samples. Before adjustment the rows are [0, 6), [0, 9) and [2, 9). Adjustment
    // narrows base 1 to [1, 8), so that starts and ends both increase from base to base.
    ASSERT_TRUE(band->convert_to_sequence_band(2).has_value());
    EXPECT_EQ(band->start, (U64s{0, 1, 2}));
    EXPECT_EQ(band->end, (U64s{6, 8, 9}));
}

TEST(Refinement, WorkedExampleEitherMethod) {
    // The signal steps exactly at samples 3 and 6 and equals the matching level in between, so the
    // boundaries 3 and 6 fit with zero error. The starting map has its first inner boundary one
    // sample early, at 2, and refinement must move it.
    const F32s signal{0, 0, 0, 1, 1, 1, -1, -1, -1};
    const F32s levels{0, 1, -1};
    for (const auto& algo : {kViterbi, kDwellDefaults}) {
        auto refined = refinement(U64s{0, 2, 6, 9}, signal, levels, settings_with(algo, 1, 2));
        ASSERT_TRUE(refined.has_value()) << refined.error().message();
        EXPECT_EQ(*refined, (U64s{0, 3, 6, 9})) << algo.debug();
    }
}

TEST(Refinement, LogLinesOfAPass) {
    // The process id keeps test processes running at the same time from sharing a log file.
    const auto dir = std::filesystem::temp_directory_path() / ("quorvel_dp_log_" + std::to_string(::getpid()));
    const auto log_path = dir / "log.txt";
    auto installed = helper::logger::setup_logger(log_path, helper::logger::LevelFilter::Trace, {}, false);
    ASSERT_TRUE(installed.has_value()) << installed.error().message();
    const F32s signal{0, 0, 0, 1, 1, 1, -1, -1, -1};
    auto refined = refinement(U64s{0, 2, 6, 9}, signal, F32s{0, 1, -1}, settings_with(kViterbi, 1, 2));
    // Comes before the assertion below because a failing ASSERT leaves the test at once, which
    // would keep the logger installed for later tests.
    helper::logger::detail::uninstall_for_tests();
    ASSERT_TRUE(refined.has_value());

    std::ifstream in(log_path);
    std::stringstream text;
    text << in.rdbuf();
    const std::vector<std::string> expected{
        "\tcompute_signal_band input: sequence_to_signal_map = [0, 2, 6, 9], sequence_len = 3, half_bandwidth = 1, "
        "is_banded = true\n",
        "\tcompute_signal_band output: band_start = [0, 0, 0, 0, 0, 0, 1, 1, 1], band_end = [2, 2, 3, 3, 3, 3, 3, 3, "
        "3]\n",
        "\tadjust_sequence_band input: self.start = [0, 0, 2], self.end = [6, 9, 9], min_step = 2\n",
        "\tbanded_dp input: signal = [0.0, 0.0, 0.0, 1.0, 1.0, 1.0, -1.0, -1.0, -1.0], levels = [0.0, 1.0, -1.0], "
        "band start = [0, 1, 2], band end = [6, 8, 9], method = Viterbi\n",
        "\tforward_pass: processing base 0 of 2\n",
        "\tforward_pass: processing base 2\n",
        "\trefinement output: optimized_map = [0, 3, 6, 9]\n",
    };
    // Each text is searched for on its own, so the order of the lines and whatever precedes the
    // tab are not checked. The trailing newline in each one makes sure that nothing follows the
    // expected text on its line.
    for (const auto& line : expected) {
        EXPECT_NE(text.str().find(line), std::string::npos) << line << "\n--- log ---\n" << text.str();
    }
    std::filesystem::remove_all(dir);
}

TEST(Refinement, KeepsEndsAndWorksInSignalCoordinates) {
    // Two samples before and one after the mapped span; the refined map stays in the same
    // coordinates and keeps its first and last entries.
    const F32s signal{9, 9, 0, 0, 0, 1, 1, 1, -1, -1, -1, 9};
    // This is the worked example moved by two samples, so the answer is {0, 3, 6, 9} plus 2. The
    // 9s outside the span are far from every level and would distort the fit if they were
    // included.
    auto refined = refinement(U64s{2, 4, 8, 11}, signal, F32s{0, 1, -1}, settings_with(kViterbi, 1, 2));
    ASSERT_TRUE(refined.has_value()) << refined.error().message();
    EXPECT_EQ(*refined, (U64s{2, 5, 8, 11}));
}

TEST(Refinement, MatchingSignalKeepsMapWithViterbi) {
    const U64s map{0, 3, 5, 9, 10, 14, 17};
    const F32s levels{0.5F, -1.0F, 2.0F, 0.0F, 1.5F, -0.5F};
    F32s signal;
    // Repeats each level for as many samples as its base has in the map: 3, 2, 4, 1, 4 and 3, or
    // 17 in total. Neighbouring levels differ, so moving any boundary adds error and the given map
    // is the only perfect fit, including the base with a single sample.
    for (std::size_t i = 0; i < levels.size(); ++i) {
        signal.insert(signal.end(), map[i + 1] - map[i], levels[i]);
    }
    auto refined = refinement(map, signal, levels, settings_with(kViterbi, 3, 2));
    ASSERT_TRUE(refined.has_value()) << refined.error().message();
    EXPECT_EQ(*refined, map);
}

TEST(Refinement, SingleBaseRead) {
    const F32s signal{1, 2, 3, 4};
    for (const auto& algo : {kViterbi, kDwellDefaults}) {
        // With one base both map entries are fixed ends, so the result cannot depend on how badly
        // the signal fits. The half bandwidth of 5 exceeds the number of bases and has to be
        // clamped.
        auto refined = refinement(U64s{0, 4}, signal, F32s{2}, settings_with(algo, 5, 2));
        ASSERT_TRUE(refined.has_value()) << refined.error().message();
        EXPECT_EQ(*refined, (U64s{0, 4}));
    }
}

TEST(Refinement, ErrorTable) {
    struct Case {
        const char* name;
        U64s map;
        std::size_t signal_len;
        std::size_t levels;
        std::uint64_t half_bandwidth;
        RefineAlgo algo;
        std::string message;
    };
    // A map needs one entry more than there are levels, which is why the mismatch case reports 3
    // vs 3: three entries describe two bases, not three. The "no samples" map spans nothing, while
    // "too many bases" puts five bases on three samples and fails only at the later sequence band
    // stage. Both dwell cases use a map that is otherwise valid, so the limit is what rejects
    // them.
    const std::vector<Case> cases{
        {"empty map", {}, 10, 3, 1, kViterbi,
         "Signal band error: Length mismatch: 0 (seq. to sig. map) vs 3 (sequence length)"},
        {"map past signal", {0, 5, 12}, 10, 2, 1, kViterbi,
         "Sequence-to-signal map exceeds the signal: 12 (map end) vs 10 (signal length)"},
        {"decreasing map", {4, 2, 6}, 10, 2, 1, kViterbi, "Signal band error: Sequence-to-signal map decreases at position 1"},
        {"zero half bandwidth", {0, 5, 10}, 10, 2, 0, kViterbi, "Signal band error: Invalid options: 0, true"},
        {"map/levels mismatch", {0, 5, 10}, 10, 3, 1, kViterbi,
         "Signal band error: Length mismatch: 3 (seq. to sig. map) vs 3 (sequence length)"},
        {"no samples", {4, 4, 4}, 10, 2, 1, kViterbi,
         "Signal band error: Invalid signal band: Band contains 0-length region"},
        {"too many bases", {0, 1, 1, 2, 2, 3}, 3, 5, 1, kViterbi,
         "Sequence band error: Invalid sequence band: Band contains 0-length region"},
        {"absurd dwell limit", {0, 5, 10}, 10, 2, 1, RefineAlgo{RefineAlgo::DwellPenalty{1e9F, 1e9F, 0.5F}},
         "Dwell penalty limit too large: 1000000000 (max. 1048576, one penalty table entry per sample)"},
        {"infinite dwell limit", {0, 5, 10}, 10, 2, 1, RefineAlgo{RefineAlgo::DwellPenalty{kInf, kInf, 0.5F}},
         "Dwell penalty limit too large: inf (max. 1048576, one penalty table entry per sample)"},
    };
    for (const auto& c : cases) {
        // All-zero signal and levels fit equally well everywhere, so the outcome depends only on
        // the map, the lengths and the settings.
        const F32s signal(c.signal_len, 0.0F);
        const F32s levels(c.levels, 0.0F);
        auto refined = refinement(c.map, signal, levels, settings_with(c.algo, c.half_bandwidth, 2));
        // Must be an ASSERT, since error() on the next line may only be read when there is no
        // value.
        ASSERT_FALSE(refined.has_value()) << c.name;
        EXPECT_EQ(refined.error().message(), c.message) << c.name;
    }
}

// One row at a time: cell i adds the squared difference between sample and level to the cheaper of
// staying (cell i - 1 of this row) and moving in (cell i + diff - 1 of the previous row). The
// traceback value counts the samples already spent in the base. In "tie keeps base", cell 1 sees 2
// from staying and 2 from moving, stays, and gets score 3 and traceback 1.
TEST(ViterbiRow, CellsTable) {
    struct Case {
        const char* name;
        F32s previous;
        float level;
        F32s signal;
        // Number of samples by which this row starts after the previous one. With 0, cell 0 has no
        // sample before it in the previous row, which leads to the fallback: 5 + 100 = 105.
        std::uint64_t diff;
        F32s want_scores;
        I32s want_traceback;
    };
    const std::vector<Case> cases{
        // Equal stay and move keep the base (traceback grows).
        {"tie keeps base", {1, 2, 10}, 0, {1, 1, 1}, 1, {2, 3, 4}, {0, 1, 2}},
        // A cheaper predecessor enters the base (traceback 0).
        {"move wins", {5, 0, 10}, 0, {1, 1, 1}, 1, {6, 1, 2}, {0, 0, 1}},
        // No predecessor sample: previous row's last cell plus 100, traceback -1.
        {"fallback", {1, 2, 5}, 0, {0, 0}, 0, {105, 1}, {-1, 0}},
        // Cells past the previous row can only stay.
        {"past previous row", {0}, 1, {3, 1, 2}, 1, {4, 4, 5}, {0, 1, 2}},
        // Row 0 against the dummy row: cumulative cost from sample 0.
        {"first row", {0, kInf, kInf}, 0, {1, 2, 3}, 1, {1, 5, 14}, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        // The output buffers need one cell per sample of the row; their starting values must not
        // show up in the results.
        F32s scores(c.signal.size(), kInf);
        I32s traceback(c.signal.size(), 0);
        forward_step_viterbi(scores, traceback, c.previous, c.level, c.signal, c.diff);
        EXPECT_EQ(scores, c.want_scores) << c.name;
        EXPECT_EQ(traceback, c.want_traceback) << c.name;
    }
}

TEST(Traceback, FallbackGivesEmptyBase) {
    // Rows: base 0 samples [0,2), base 1 [1,3), base 2 [2,4). The last base's cell at sample 3
    // says it started there; base 1's cell at sample 2 is a fallback (-1): base 1 owns nothing.
    const Band band{.start = {0, 1, 2}, .end = {2, 3, 4}, .band_type = BandType::SequenceBand};
    const U64s offsets = compute_base_offsets(band);
    // Running sum of the row lengths, so base b owns the cells from offsets[b] up to offsets[b +
    // 1] in the flat traceback array. Three rows of two samples give 0, 2, 4, 6.
    EXPECT_EQ(offsets, (U64s{0, 2, 4, 6}));
    const I32s traceback{0, 1, 0, -1, 0, 0};
    U64s path(4, 0);
    ASSERT_TRUE(banded_traceback(path, band, offsets, traceback).has_value());
    // The start of a base is its last sample minus the traceback value. Base 2 ends at sample 3
    // with value 0 and starts at 3; base 1 is then read at sample 2, cell 2 + (2 - 1) = 3, and its
    // -1 gives 2 + 1 = 3. Equal entries 3 and 3 are the empty base.
    EXPECT_EQ(path, (U64s{0, 3, 3, 4}));
}

TEST(Traceback, VisitOutsideRowIsAnError) {
    // Base 2's cell at sample 3 is a fallback, so base 1 would be traced from sample 3, which
    // lies beyond its row [1, 3): the read fails instead of reading another row.
    const Band band{.start = {0, 1, 2}, .end = {2, 3, 4}, .band_type = BandType::SequenceBand};
    const U64s offsets = compute_base_offsets(band);
    // Base 2 starts at 3 + 1 = 4, which sends base 1 to sample 3. Without a range check that would
    // be cell 2 + (3 - 1) = 4, the first cell of base 2's row.
    const I32s traceback{0, 1, 0, 1, 0, -1};
    U64s path(4, 0);
    auto traced = banded_traceback(path, band, offsets, traceback);
    ASSERT_FALSE(traced.has_value());
    EXPECT_EQ(traced.error().message(), "Traceback left the band at base 1 (sample 3)");
}

TEST(Traceback, StartBeforeSampleZeroIsAnError) {
    const Band band{.start = {0, 1}, .end = {2, 3}, .band_type = BandType::SequenceBand};
    const U64s offsets = compute_base_offsets(band);
    // Base 1 ends at sample 2 and claims 7 earlier samples, so its start is 2 - 7 = -5. The
    // position has to be held as a signed number, or it would wrap round to a huge index.
    const I32s traceback{0, 1, 0, 7};
    U64s path(3, 0);
    auto traced = banded_traceback(path, band, offsets, traceback);
    ASSERT_FALSE(traced.has_value());
    EXPECT_EQ(traced.error().message(), "Traceback left the band at base 1 (sample -5)");
}

TEST(BandedDp, RejectsBandsItCannotWalk) {
    // Six samples fix the end coordinate the last row must reach, and the three levels match the
    // three rows of each band.
    const F32s signal(6, 0.0F);
    const F32s levels(3, 0.0F);
    const RefineSettings settings = settings_with(kViterbi, 1, 2);
    struct Case {
        U64s start, end;
        BandType type;
        std::string message;
    };
    // The first band leaves samples 2 and 3 uncovered between rows 0 and 1. The second stops one
    // sample short of the signal and the third runs one past it, which is reported as a row that
    // does not connect, not as a wrong end. The last has overlapping rows that end at 6, but is
    // labelled as a signal band.
    const std::vector<Case> cases{
        {{0, 4, 5}, {2, 5, 6}, BandType::SequenceBand,
         "Sequence band error: Invalid sequence band: Band rows do not connect at position 1"},
        {{0, 1, 2}, {2, 3, 5}, BandType::SequenceBand,
         "Sequence band error: Invalid sequence band: Unexpected end coordinate (got 5, expected 6)"},
        {{0, 1, 2}, {2, 3, 7}, BandType::SequenceBand,
         "Sequence band error: Invalid sequence band: Band rows do not connect at position 2"},
        {{0, 1, 2}, {2, 3, 6}, BandType::SignalBand,
         "Sequence band error: Invalid sequence band: Band rows do not connect at position 0"},
    };
    for (const auto& c : cases) {
        const Band band{.start = c.start, .end = c.end, .band_type = c.type};
        auto path = banded_dp(signal, levels, band, settings);
        ASSERT_FALSE(path.has_value());
        EXPECT_EQ(path.error().message(), c.message);
    }
}

// Random reads of poorly fitting signal: every pass either gives a sound map (same ends,
// non-decreasing, inside the signal) or fails with an error; it never leaves the matrices.
TEST(Refinement, RandomReadsGiveSoundMapsOrErrors) {
    // The fixed seed makes a failing round repeatable with the same standard library. All values
    // come from this one generator, so an added or removed draw changes the data of everything
    // after it.
    std::mt19937 rng(12345);
    std::uniform_real_distribution<float> value(-3.0F, 3.0F);
    // Zero is included, so maps contain empty bases and some reads have more bases than their
    // samples can hold; those are expected to fail with an error.
    std::uniform_int_distribution<int> dwell(0, 6);
    std::uniform_int_distribution<int> bandwidth(1, 4);
    const std::vector<RefineAlgo> algos{kViterbi, kDwellDefaults,
                                        RefineAlgo{RefineAlgo::DwellPenalty{8.0F, 6.0F, 2.0F}},
                                        RefineAlgo{RefineAlgo::DwellPenalty{3.0F, 0.0F, 1.0F}}};
    int successes = 0;
    for (int round = 0; round < 400; ++round) {
        // Base count, algorithm and minimum band size cycle with periods 25, 4 and 3. These share
        // no common factor, so 300 rounds pass through every combination and 400 rounds cover them
        // all.
        const std::size_t bases = 1 + static_cast<std::size_t>(round % 25);
        U64s map{0};
        for (std::size_t i = 0; i < bases; ++i) {
            map.push_back(map.back() + static_cast<std::uint64_t>(dwell(rng)));
        }
        // Three samples lie beyond the end of the map, so a refined map that drifts past its end
        // is caught by the comparison of the last entries. They also keep the signal non-empty
        // when every dwell is zero.
        F32s signal(map.back() + 3);
        for (auto& s : signal) s = value(rng);
        F32s levels(bases);
        for (auto& l : levels) l = value(rng);
        const auto settings = settings_with(algos[round % algos.size()], static_cast<std::uint64_t>(bandwidth(rng)),
                                            static_cast<std::uint64_t>(1 + round % 3));
        auto refined = refinement(map, signal, levels, settings);
        if (!refined) {
            EXPECT_FALSE(refined.error().message().empty());
            continue;
        }
        ++successes;
        // Stops the test on a wrong size, before front() and back() are used on what might be an
        // empty map.
        ASSERT_EQ(refined->size(), map.size());
        EXPECT_EQ(refined->front(), map.front());
        EXPECT_EQ(refined->back(), map.back());
        for (std::size_t i = 1; i < refined->size(); ++i) {
            EXPECT_LE((*refined)[i - 1], (*refined)[i]);
        }
    }
    // Errors are accepted above, so without this bound the test would still pass if every round
    // failed and no map was ever checked.
    EXPECT_GT(successes, 100);
}

}  // namespace
