#pragma once
// Rescaling: fits a line between normalised signal and expected levels and folds it into a new
// shift and scale (normalised = (raw - shift) / scale).

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "alignment/errors/refinement_errors.hpp"
#include "alignment/execute/refine_settings.hpp"

namespace alignment::core::refinement::rescale {

struct ShiftScale {
    float shift = 0.0F;
    float scale = 1.0F;
    bool operator==(const ShiftScale&) const = default;
};

std::expected<ShiftScale, errors::LstsqError> least_squares(std::span<const float> x, std::span<const float> y,
                                                            float shift, float scale);

// max_points 0 (or >= the number of points) uses every point; otherwise a random subset of
// max_points distinct points, drawn from an OS-seeded generator, gives the slopes.
std::expected<ShiftScale, errors::TheilSenError> theil_sen(std::span<const float> x, std::span<const float> y,
                                                           std::uint64_t max_points, float shift, float scale);

namespace detail {
// Where quantile q falls in n sorted values: pos = q * (n - 1) in f32, its floor and ceiling as
// indices (clamped to the last element, since n - 1 can round up to n for very long inputs)
// and frac = pos - lo.
struct QuantilePosition {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    float frac = 0.0F;
};
QuantilePosition quantile_position(float q, std::uint64_t n);

// The median of a non-empty input as sorting it (numbers ascending, NaN last) would give it:
// the middle value, or the mean of the two middle values, (lower + upper) * 0.5. Equal
// numbers are interchangeable (a zero median may come out with either sign) and a NaN stands
// for every NaN. Selects instead of sorting; the contents of `values` are overwritten.
float median_in_place(std::span<float> values);
}  // namespace detail

// One value per quantile, in the order of the quantiles (linear interpolation).
std::expected<std::vector<float>, errors::QuantileError> calculate_quantiles(std::span<const float> data,
                                                                             std::span<const float> quantiles);

// (signal quantiles, level quantiles) for the rough rescale.
std::expected<std::pair<std::vector<float>, std::vector<float>>, errors::RoughRescaleError> prep_rough_rescale(
    std::span<const std::uint64_t> seq_to_sig_map, std::span<const float> levels, std::span<const float> signal,
    float scale, float shift, std::span<const float> quantiles, std::uint64_t clip_bases, bool use_base_center);

std::expected<ShiftScale, errors::RoughRescaleError> rough_rescale_lstsq(
    std::span<const std::uint64_t> seq_to_sig_map, std::span<const float> levels, std::span<const float> signal,
    std::span<const float> quantiles, std::uint64_t clip_bases, float scale, float shift, bool use_base_center);

std::expected<ShiftScale, errors::RoughRescaleError> rough_rescale_theil_sen(
    std::span<const std::uint64_t> seq_to_sig_map, std::span<const float> levels, std::span<const float> signal,
    std::span<const float> quantiles, std::uint64_t clip_bases, float scale, float shift, bool use_base_center);

// The fine rescale after a refinement pass: per-base signal means of the bases that pass the
// dwell and level filters, fitted by least squares or Theil-Sen.
std::expected<ShiftScale, errors::RescaleError> rescale(std::span<const std::uint64_t> seq_to_sig_map,
                                                        std::span<const float> levels, std::span<const float> signal,
                                                        const execute::RescaleAlgo& rescale_algo, float scale,
                                                        float shift);

}  // namespace alignment::core::refinement::rescale
