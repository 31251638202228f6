#pragma once
// One refinement pass: band, banded dynamic programme (Viterbi or dwell-penalty rows) and
// traceback.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "alignment/core/refinement/refinement_core/bands.hpp"
#include "alignment/errors/refinement_errors.hpp"
#include "alignment/execute/refine_settings.hpp"

namespace alignment::core::refinement::refinement_core {

// Score added to the previous row's last cell when a row has no predecessor sample.
inline constexpr float kFallbackScore = 100.0F;

// Moves the base boundaries of `sequence_to_signal_map` (one entry per base plus one, in the
// coordinates of `signal`) to the positions that best explain `signal` by `expected_levels`.
// Returns the refined map in the same coordinates.
std::expected<std::vector<std::uint64_t>, errors::BandError> refinement(
    std::vector<std::uint64_t> sequence_to_signal_map, std::span<const float> signal,
    std::span<const float> expected_levels, const execute::RefineSettings& settings);

// The banded dynamic programme on a sequence band; returns the path (first sample of each base,
// then the number of samples).
std::expected<std::vector<std::uint64_t>, errors::BandError> banded_dp(std::span<const float> signal,
                                                                       std::span<const float> levels,
                                                                       const Band& band,
                                                                       const execute::RefineSettings& settings);

// Flat row offsets of a sequence band: one entry per base plus one.
std::vector<std::uint64_t> compute_base_offsets(const Band& band);

// The short-dwell penalty table of one pass (entry k: penalty of a base owning k + 1 samples).
std::expected<std::vector<float>, errors::BandError> calculate_short_dwell_penalty_vec(
    const execute::RefineAlgo::DwellPenalty& params);

// Reusable per-pass temporaries of the dwell-penalty row.
struct DwellPenaltyScratch {
    std::vector<float> vit;
    std::vector<std::int32_t> vit_tb;
    std::vector<float> cost;  // squared difference of each sample of the row to the level
};

// Fills all_scores and traceback row by row.
std::expected<void, errors::BandError> forward_pass(std::span<float> all_scores, std::span<std::int32_t> traceback,
                                                    std::span<const float> signal, std::span<const float> levels,
                                                    const Band& band, std::span<const std::uint64_t> base_offsets,
                                                    const execute::RefineAlgo& method);

// One Viterbi row.
void forward_step_viterbi(std::span<float> current_scores, std::span<std::int32_t> current_traceback,
                          std::span<const float> previous_scores, float current_level,
                          std::span<const float> current_signal, std::uint64_t band_start_diff);

// One dwell-penalty row; scratch.vit / scratch.vit_tb must hold at least the row's length.
void forward_step_dwell_penalty(std::span<float> current_scores, std::span<std::int32_t> current_traceback,
                                std::span<const float> previous_scores, float current_level,
                                std::span<const float> current_signal, std::uint64_t band_start_diff,
                                std::span<const float> short_dwell_penalty, DwellPenaltyScratch& scratch);

// Writes the path from the traceback matrix; fails when a visited sample lies outside the row
// of the base being traced.
std::expected<void, errors::BandError> banded_traceback(std::span<std::uint64_t> path, const Band& band,
                                                        std::span<const std::uint64_t> base_offsets,
                                                        std::span<const std::int32_t> traceback);

}  // namespace alignment::core::refinement::refinement_core
