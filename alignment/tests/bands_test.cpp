/*
 * Checks how a sequence-to-signal map becomes an alignment band, using worked examples, rejected
 * input and random maps. compute_signal_band gives each sample a half-open range of bases, and
 * convert_to_sequence_band then turns the same object into a range of samples per base, so the
 * calls must come in that order. adjust_sequence_band and validate_band also run on hand-built
 * bands, which tests spacing and checking apart from conversion. The last test takes the two-stage
 * path as the reference for assign_sequence_band.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "alignment/core/refinement/refinement_core/bands.hpp"

namespace {

using alignment::core::refinement::refinement_core::Band;
using alignment::core::refinement::refinement_core::BandType;
using alignment::core::refinement::refinement_core::validate_band;
using U64s = std::vector<std::uint64_t>;

// The map gives base b the samples 2b and 2b+1, and a half bandwidth of 1 adds one base on either
// side. Sample 4 lies in base 2 and may use bases 1 to 3, hence start 1 and end 4. Sample 8 lies
// in base 4, so its end is cut from 6 to the sequence length 5.
TEST(SignalBand, WorkedExample) {
    const U64s map{0, 2, 4, 6, 8, 10};
    auto band = Band::compute_signal_band(map, 5, 1, true);
    ASSERT_TRUE(band.has_value()) << band.error().message();
    EXPECT_EQ(band->start, (U64s{0, 0, 0, 0, 1, 1, 2, 2, 3, 3}));
    EXPECT_EQ(band->end, (U64s{2, 2, 3, 3, 4, 4, 5, 5, 5, 5}));
    EXPECT_EQ(band->band_type, BandType::SignalBand);

    // Samples 0 to 5 allow base 1, which gives it the range 0 to 6 before spacing. Its start then
    // moves to 1, because base 0 already starts at 0. The conversion overwrites start, end and
    // band_type in place.
    ASSERT_TRUE(band->convert_to_sequence_band(2).has_value());
    EXPECT_EQ(band->start, (U64s{0, 1, 2, 4, 6}));
    EXPECT_EQ(band->end, (U64s{4, 6, 8, 9, 10}));
    EXPECT_EQ(band->band_type, BandType::SequenceBand);
}

// With banding off, a half bandwidth of 0 is accepted, although the banded call rejects it.
TEST(SignalBand, UnbandedAllowsEveryBase) {
    const U64s map{0, 1, 3, 4};
    auto band = Band::compute_signal_band(map, 3, 0, false);
    ASSERT_TRUE(band.has_value());
    EXPECT_EQ(band->start, (U64s{0, 0, 0, 0}));
    EXPECT_EQ(band->end, (U64s{3, 3, 3, 3}));
}

struct SignalBandCase {
    const char* name;
    U64s map;
    std::uint64_t sequence_len;
    std::uint64_t half_bandwidth;
    std::string message;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const SignalBandCase& c, std::ostream* os) { *os << c.name; }

class SignalBandErrors : public ::testing::TestWithParam<SignalBandCase> {};

TEST_P(SignalBandErrors, RejectedWithMessage) {
    const auto& c = GetParam();
    auto band = Band::compute_signal_band(c.map, c.sequence_len, c.half_bandwidth, true);
    ASSERT_FALSE(band.has_value());
    EXPECT_EQ(band.error().message(), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SignalBandErrors,
    ::testing::Values(
        // Options are checked before the length.
        SignalBandCase{"zero_half_bandwidth", {0, 1}, 7, 0, "Invalid options: 0, true"},
        SignalBandCase{"map_without_end_entry", {0, 2, 4}, 3, 1,
                       "Length mismatch: 3 (seq. to sig. map) vs 3 (sequence length)"},
        SignalBandCase{"first_bases_without_samples", {0, 0, 0, 0, 2, 4}, 5, 1,
                       "Invalid signal band: Band does not start with 0 coordinate"},
        SignalBandCase{"last_bases_without_samples", {0, 2, 4, 6, 6, 6}, 5, 1,
                       "Invalid signal band: Unexpected end coordinate (got 4, expected 5)"},
        // A map whose first entry equals its last has no samples: rejected, not a wrapped band.
        SignalBandCase{"no_samples", {3, 3, 3}, 2, 1, "Invalid signal band: Band contains 0-length region"},
        SignalBandCase{"no_bases", {0}, 0, 1, "Invalid signal band: Band contains 0-length region"},
        SignalBandCase{"decreasing_map", {0, 5, 3, 8}, 3, 1, "Sequence-to-signal map decreases at position 2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SequenceBand, SecondConversionIsRejectedAndLeavesBand) {
    auto band = Band::compute_signal_band(U64s{0, 2, 4, 6, 8, 10}, 5, 1, true);
    ASSERT_TRUE(band.has_value());
    ASSERT_TRUE(band->convert_to_sequence_band(2).has_value());
    // Conversion works in place, so a copy is needed to show that the failed second call changes
    // neither the ranges nor the type.
    const Band before = *band;
    auto again = band->convert_to_sequence_band(2);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "Sequence band already present");
    EXPECT_EQ(*band, before);
}

TEST(SequenceBand, SingleBase) {
    auto band = Band::compute_signal_band(U64s{0, 7}, 1, 3, true);
    ASSERT_TRUE(band.has_value());
    ASSERT_TRUE(band->convert_to_sequence_band(5).has_value());
    EXPECT_EQ(band->start, (U64s{0}));
    EXPECT_EQ(band->end, (U64s{7}));
}

TEST(SequenceBand, SpacingTable) {
    struct Case {
        U64s start, end;
        std::uint64_t min_step;
        U64s want_start, want_end;
    };
    const std::vector<Case> cases{
        // The worked example's band between conversion and spacing.
        {{0, 0, 2, 4, 6}, {4, 6, 8, 10, 10}, 2, {0, 1, 2, 4, 6}, {4, 6, 8, 9, 10}},
        // min_step 0 only repairs equal starts at the front and equal ends at the back.
        {{0, 0, 0, 3, 5}, {4, 6, 8, 8, 8}, 0, {0, 1, 2, 3, 5}, {4, 5, 6, 7, 8}},
        // Starts pulled earlier and ends pushed later by min_step, saturating at 0.
        {{0, 2, 4, 6}, {3, 5, 7, 9}, 3, {0, 1, 3, 6}, {3, 6, 8, 9}},
        // A huge min_step saturates instead of wrapping.
        {{0, 2, 4}, {3, 5, 7}, UINT64_MAX, {0, 1, 4}, {3, 6, 7}},
    };
    for (const auto& c : cases) {
        // The band is built by hand so that spacing runs without the conversion. In the third
        // case, going back from start 6 in steps of 3 gives 0, 0, 3, 6, and the equal front starts
        // become 0, 1. Going forward from end 3 gives 3, 6, 9, 9, and the equal back ends become
        // 8, 9.
        Band band{.start = c.start, .end = c.end, .band_type = BandType::SequenceBand};
        ASSERT_TRUE(band.adjust_sequence_band(c.min_step).has_value());
        EXPECT_EQ(band.start, c.want_start);
        EXPECT_EQ(band.end, c.want_end);
    }
}

TEST(SequenceBand, TrailingRepairBelowZeroIsRejected) {
    // Four bases ending together on a signal of two samples: the repair would count below 0.
    Band band{.start = {0, 0, 0, 0}, .end = {2, 2, 2, 2}, .band_type = BandType::SequenceBand};
    auto adjusted = band.adjust_sequence_band(0);
    ASSERT_FALSE(adjusted.has_value());
    EXPECT_EQ(adjusted.error().message(), "Band contains 0-length region");
    // The ends are unsigned, so a repair that counted 2, 1, 0 and one further would show up here
    // as a huge value.
    for (const auto e : band.end) {
        EXPECT_LE(e, 2U);
    }
}

TEST(SequenceBand, ConversionFailsOnTooManyBasesForSamples) {
    // Five bases in three samples cannot all own a sample.
    auto band = Band::compute_signal_band(U64s{0, 1, 1, 2, 2, 3}, 5, 1, true);
    // The signal band is still valid: its three samples get the base ranges 0 to 2, 1 to 4 and 3
    // to 5. Only the conversion can fail, since five starts that each differ do not fit into three
    // samples.
    ASSERT_TRUE(band.has_value()) << band.error().message();
    auto converted = band->convert_to_sequence_band(2);
    ASSERT_FALSE(converted.has_value());
    EXPECT_EQ(converted.error().message(), "Invalid sequence band: Band contains 0-length region");
}

TEST(BandValidation, OrderOfChecks) {
    struct Case {
        U64s start, end;
        std::uint64_t expected_end;
        std::string message;
    };
    // The first two cases break several rules at once, so their messages fix which check comes
    // first. The empty band must be reported as an error even though its expected end is 0.
    const std::vector<Case> cases{
        {{1, 1}, {0, 0}, 9, "Band does not start with 0 coordinate"},
        {{0, 2, 2}, {2, 2, 3}, 9, "Band contains 0-length region"},
        {{0, 1}, {2, 3}, 4, "Unexpected end coordinate (got 3, expected 4)"},
        {{}, {}, 0, "Band contains 0-length region"},
    };
    for (const auto& c : cases) {
        const Band band{.start = c.start, .end = c.end, .band_type = BandType::SequenceBand};
        auto valid = validate_band(band, c.expected_end);
        ASSERT_FALSE(valid.has_value());
        EXPECT_EQ(valid.error().message(), c.message);
    }
    const Band good{.start = {0, 1}, .end = {2, 4}, .band_type = BandType::SequenceBand};
    EXPECT_TRUE(validate_band(good, 4).has_value());
}

}  // namespace

// The one-step sequence band equals the two stages, band or error, on random maps with empty
// bases anywhere (at the start and the end too), non-zero origins, any half bandwidth and
// spacing, and into a band that still holds an earlier, larger band.
TEST(SequenceBand, OneStepEqualsTwoStages) {
    // The fixed seed makes the rounds repeatable, which the minimum count of valid rounds at the
    // end relies on.
    std::mt19937 rng(99);
    Band reused;
    int valid = 0;
    for (int round = 0; round < 4000; ++round) {
        const std::uint64_t bases = 1 + rng() % 40;
        const bool sparse = round % 4 == 0;  // many empty bases
        U64s map{rng() % 3};
        for (std::uint64_t i = 0; i < bases; ++i) {
            map.push_back(map.back() + (sparse ? rng() % 2 : rng() % 6));
        }
        const std::uint64_t half_bandwidth = rng() % 6;  // 0 is an invalid option
        const std::uint64_t min_step = rng() % 4;
        std::string expected_error;
        auto two_stages = Band::compute_signal_band(map, bases, half_bandwidth, true);
        if (!two_stages) {
            expected_error = "Signal band error: " + two_stages.error().message();
        } else if (auto converted = two_stages->convert_to_sequence_band(min_step); !converted) {
            expected_error = "Sequence band error: " + converted.error().message();
        }
        // reused is not reset between rounds, not even after a rejected one, so each call must
        // replace whatever the round before left behind.
        auto built = reused.assign_sequence_band(map, bases, half_bandwidth, min_step);
        if (!expected_error.empty()) {
            ASSERT_FALSE(built.has_value()) << "round " << round;
            EXPECT_EQ(built.error().message(), expected_error) << "round " << round;
            continue;
        }
        ASSERT_TRUE(built.has_value()) << "round " << round << ": " << built.error().message();
        EXPECT_EQ(reused, *two_stages) << "round " << round;
        ++valid;
    }
    // Guards against a generator change that makes nearly every round an error and leaves the band
    // comparison almost unused.
    EXPECT_GT(valid, 1500);
}
