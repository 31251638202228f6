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

// How the dwell-penalty rows are computed: the portable scalar row, or the AVX2 row, which
// gives the same cells bit for bit on CPUs that have AVX2.
enum class DpKernel : std::uint8_t { Scalar, Avx2 };

// Whether this CPU (and this build) runs the kernel; the scalar kernel always runs.
bool dp_kernel_supported(DpKernel kernel);

// The fastest kernel this CPU runs.
DpKernel best_dp_kernel();

// Reusable per-pass temporaries of the forward pass: the dwell-penalty row's Viterbi row and
// costs, and the dummy row before row 0.
struct DwellPenaltyScratch {
    std::vector<float> vit;
    std::vector<std::int32_t> vit_tb;
    std::vector<float> cost;  // squared difference of each sample of the row to the level
    std::vector<float> first_previous;
};

// The buffers of the refinement passes of one thread: they grow to the largest pass seen and
// are reused by every later pass and read, so a pass allocates nothing once they are large
// enough (only matrices many times larger than a pass needs, left by a very long read, are
// given back). Not shared between threads.
struct RefinementWorkspace {
    explicit RefinementWorkspace(DpKernel dp_kernel = best_dp_kernel()) : kernel(dp_kernel) {}

    DpKernel kernel;
    Band band;
    std::vector<std::uint64_t> base_offsets;
    std::vector<float> all_scores;
    std::vector<std::int32_t> traceback;
    DwellPenaltyScratch scratch;
    // The signal of the read being refined, raw samples as f32 and normalised, for the
    // signal-map refiner.
    std::vector<float> raw_signal;
    std::vector<float> normalised_signal;
};

// Moves the base boundaries of `sequence_to_signal_map` (one entry per base plus one, in the
// coordinates of `signal`) to the positions that best explain `signal` by `expected_levels`.
// Returns the refined map in the same coordinates.
std::expected<std::vector<std::uint64_t>, errors::BandError> refinement(
    std::vector<std::uint64_t> sequence_to_signal_map, std::span<const float> signal,
    std::span<const float> expected_levels, const execute::RefineSettings& settings);

// The same pass with the buffers and the kernel of `workspace`.
std::expected<std::vector<std::uint64_t>, errors::BandError> refinement(
    std::vector<std::uint64_t> sequence_to_signal_map, std::span<const float> signal,
    std::span<const float> expected_levels, const execute::RefineSettings& settings, RefinementWorkspace& workspace);

// The banded dynamic programme on a sequence band; returns the path (first sample of each base,
// then the number of samples).
std::expected<std::vector<std::uint64_t>, errors::BandError> banded_dp(std::span<const float> signal,
                                                                       std::span<const float> levels,
                                                                       const Band& band,
                                                                       const execute::RefineSettings& settings);

// The same with the matrices, temporaries and kernel of `workspace` (its band is not used, so
// `band` may be the workspace's own).
std::expected<std::vector<std::uint64_t>, errors::BandError> banded_dp(std::span<const float> signal,
                                                                       std::span<const float> levels,
                                                                       const Band& band,
                                                                       const execute::RefineSettings& settings,
                                                                       RefinementWorkspace& workspace);

// Flat row offsets of a sequence band: one entry per base plus one.
std::vector<std::uint64_t> compute_base_offsets(const Band& band);
void compute_base_offsets(const Band& band, std::vector<std::uint64_t>& offsets);

// The short-dwell penalty table of one pass (entry k: penalty of a base owning k + 1 samples).
std::expected<std::vector<float>, errors::BandError> calculate_short_dwell_penalty_vec(
    const execute::RefineAlgo::DwellPenalty& params);

// Fills all_scores and traceback row by row (every cell is written).
std::expected<void, errors::BandError> forward_pass(std::span<float> all_scores, std::span<std::int32_t> traceback,
                                                    std::span<const float> signal, std::span<const float> levels,
                                                    const Band& band, std::span<const std::uint64_t> base_offsets,
                                                    const execute::RefineAlgo& method);

// The same with the given dwell-penalty kernel (the scalar one where the CPU does not run it)
// and temporaries.
std::expected<void, errors::BandError> forward_pass(std::span<float> all_scores, std::span<std::int32_t> traceback,
                                                    std::span<const float> signal, std::span<const float> levels,
                                                    const Band& band, std::span<const std::uint64_t> base_offsets,
                                                    const execute::RefineAlgo& method, DpKernel kernel,
                                                    DwellPenaltyScratch& scratch);

// One Viterbi row.
void forward_step_viterbi(std::span<float> current_scores, std::span<std::int32_t> current_traceback,
                          std::span<const float> previous_scores, float current_level,
                          std::span<const float> current_signal, std::uint64_t band_start_diff);

// One dwell-penalty row, by the given kernel (the scalar one where the CPU does not run it, and
// while trace lines are logged, since the scalar row writes the Viterbi row's lines); the
// temporaries grow to the row's length.
void forward_step_dwell_penalty(std::span<float> current_scores, std::span<std::int32_t> current_traceback,
                                std::span<const float> previous_scores, float current_level,
                                std::span<const float> current_signal, std::uint64_t band_start_diff,
                                std::span<const float> short_dwell_penalty, DwellPenaltyScratch& scratch,
                                DpKernel kernel = DpKernel::Scalar);

// Writes the path from the traceback matrix; fails when a visited sample lies outside the row
// of the base being traced.
std::expected<void, errors::BandError> banded_traceback(std::span<std::uint64_t> path, const Band& band,
                                                        std::span<const std::uint64_t> base_offsets,
                                                        std::span<const std::int32_t> traceback);

}  // namespace alignment::core::refinement::refinement_core
