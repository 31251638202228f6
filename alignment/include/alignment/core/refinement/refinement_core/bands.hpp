#pragma once
// Bands that limit the dynamic programme to cells near the current sequence-to-signal map.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "alignment/errors/refinement_errors.hpp"

namespace alignment::core::refinement::refinement_core {

enum class BandType : std::uint8_t { SignalBand = 0, SequenceBand = 1 };

struct Band {
    // Signal band: per sample, the first allowed base / one past the last allowed base.
    // Sequence band: per base, the first allowed sample / one past the last allowed sample.
    std::vector<std::uint64_t> start;
    std::vector<std::uint64_t> end;
    BandType band_type = BandType::SignalBand;

    // The signal band of a zero-based, non-decreasing map of sequence_len + 1 entries.
    static std::expected<Band, errors::SignalBandError> compute_signal_band(
        std::span<const std::uint64_t> sequence_to_signal_map, std::uint64_t sequence_len,
        std::uint64_t half_bandwidth, bool is_banded);

    // Turns the signal band into the sequence band in place and applies the spacing step.
    std::expected<void, errors::SequenceBandError> convert_to_sequence_band(std::uint64_t min_step);

    // The banded signal band followed by the conversion, in one step: the same sequence band,
    // or the same error, as compute_signal_band (is_banded true) and convert_to_sequence_band,
    // written into this band, whose vectors keep their capacity. A valid band is built from
    // the map alone, without the per-sample signal band, and without the debug lines of the
    // two stages.
    std::expected<void, errors::BandError> assign_sequence_band(std::span<const std::uint64_t> sequence_to_signal_map,
                                                                std::uint64_t sequence_len,
                                                                std::uint64_t half_bandwidth, std::uint64_t min_step);

    // The spacing step on a sequence band: consecutive starts and ends at least min_step apart,
    // the ends of the read repaired one sample apart. Fails (band unusable) when the trailing
    // repair would run below sample 0.
    std::expected<void, errors::BandValidationError> adjust_sequence_band(std::uint64_t min_step);

    bool operator==(const Band&) const = default;
};

// Checks a band of either kind against its expected last end.
std::expected<void, errors::BandValidationError> validate_band(const Band& band, std::uint64_t expected_end);

}  // namespace alignment::core::refinement::refinement_core
