#define QLOG_MODULE "alignment::core::refinement::signal_map_refiner::rescale"
#include "alignment/core/refinement/rescale.hpp"

#include <algorithm>
#include <array>
#include <tuple>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "helper/logger.hpp"

namespace alignment::core::refinement::rescale {

using errors::LstsqError;
using errors::QuantileError;
using errors::RescaleError;
using errors::RoughRescaleError;
using errors::TheilSenError;
using helper::display::display_f32;
using helper::logger::get_log_vector_sample;

namespace {

constexpr std::uint64_t kLogSample = 10;
constexpr float kEpsilon = std::numeric_limits<float>::epsilon();  // 1.1920929e-7

// A strict weak order on floats that is total (NaN after every number, NaNs equal).
bool float_less(float a, float b) {
    const bool a_nan = std::isnan(a);
    const bool b_nan = std::isnan(b);
    if (a_nan || b_nan) {
        return !a_nan && b_nan;
    }
    return a < b;
}

float sum_f32(std::span<const float> values) {
    float sum = 0.0F;
    for (const float v : values) {
        sum = sum + v;
    }
    return sum;
}

// Median by selection; the values are reordered. Non-empty input.
float median_in_place(std::vector<float>& values) {
    const std::size_t n = values.size();
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(values.begin(), mid, values.end(), float_less);
    const float upper = *mid;
    if (n % 2 == 1) {
        return upper;
    }
    const float lower = *std::max_element(values.begin(), mid, float_less);
    return (lower + upper) * 0.5F;
}

// Float to index: truncation toward zero, NaN and negatives give 0, saturating at the top.
std::uint64_t saturating_index(float value) {
    if (!(value > 0.0F)) {
        return 0;
    }
    if (value >= 18446744073709551616.0F) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(value);
}

// Distinct indices drawn uniformly from [0, n) by a partial shuffle; the generator is local
// to the call and seeded from the operating system.
std::vector<std::size_t> sample_indices(std::size_t n, std::size_t count) {
    std::vector<std::size_t> indices(n);
    std::iota(indices.begin(), indices.end(), std::size_t{0});
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    std::mt19937_64 engine(seed);
    for (std::size_t i = 0; i < count; ++i) {
        std::uniform_int_distribution<std::size_t> pick(i, n - 1);
        std::swap(indices[i], indices[pick(engine)]);
    }
    indices.resize(count);
    return indices;
}

template <class Fit>
std::expected<ShiftScale, RoughRescaleError> rough_rescale_with(std::span<const std::uint64_t> seq_to_sig_map,
                                                                std::span<const float> levels,
                                                                std::span<const float> signal,
                                                                std::span<const float> quantiles,
                                                                std::uint64_t clip_bases, float scale, float shift,
                                                                bool use_base_center, Fit&& fit) {
    auto prepared =
        prep_rough_rescale(seq_to_sig_map, levels, signal, scale, shift, quantiles, clip_bases, use_base_center);
    if (!prepared) {
        return std::unexpected(prepared.error());
    }
    auto result = fit(prepared->first, prepared->second);
    if (!result) {
        return std::unexpected(RoughRescaleError{result.error()});
    }
    return *result;
}

}  // namespace

namespace detail {

QuantilePosition quantile_position(float q, std::uint64_t n) {
    const std::uint64_t last = n == 0 ? 0 : n - 1;
    const float pos = q * static_cast<float>(last);
    // (n - 1) as a float can round up past the last index for very long inputs: clamp.
    const std::uint64_t lo = std::min(saturating_index(std::floor(pos)), last);
    const std::uint64_t hi = std::min(saturating_index(std::ceil(pos)), last);
    return QuantilePosition{.lo = lo, .hi = hi, .frac = pos - static_cast<float>(lo)};
}

}  // namespace detail

std::expected<ShiftScale, LstsqError> least_squares(std::span<const float> x, std::span<const float> y, float shift,
                                                    float scale) {
    if (x.size() != y.size()) {
        return std::unexpected(LstsqError{.x_len = x.size(), .y_len = y.size()});
    }
    const auto n = static_cast<float>(x.size());
    const float mean_x = sum_f32(x) / n;
    const float mean_y = sum_f32(y) / n;
    float sxx = 0.0F;
    float sxy = 0.0F;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const float dx = x[i] - mean_x;
        sxx = sxx + dx * dx;
    }
    for (std::size_t i = 0; i < x.size(); ++i) {
        const float dx = x[i] - mean_x;
        const float dy = y[i] - mean_y;
        sxy = sxy + dx * dy;
    }
    if (std::fabs(sxx) < kEpsilon) {
        return ShiftScale{.shift = shift, .scale = scale};
    }
    const float slope = sxy / sxx;
    if (slope == 0.0F) {
        return ShiftScale{.shift = shift, .scale = scale};
    }
    const float intercept = mean_y - mean_x * slope;
    return ShiftScale{.shift = shift - intercept * scale / slope, .scale = scale / slope};
}

std::expected<ShiftScale, TheilSenError> theil_sen(std::span<const float> x, std::span<const float> y,
                                                   std::uint64_t max_points, float shift, float scale) {
    if (x.size() != y.size()) {
        return std::unexpected(
            TheilSenError{.kind = TheilSenError::Kind::LengthMismatch, .x_len = x.size(), .y_len = y.size()});
    }
    const std::size_t n = x.size();
    std::vector<std::size_t> points;
    if (max_points != 0 && max_points < n) {
        points = sample_indices(n, static_cast<std::size_t>(max_points));
    } else {
        points.resize(n);
        std::iota(points.begin(), points.end(), std::size_t{0});
    }
    std::vector<float> slopes;
    if (points.size() >= 2) {
        slopes.reserve(points.size() * (points.size() - 1) / 2);
    }
    for (std::size_t a = 0; a < points.size(); ++a) {
        const float xa = x[points[a]];
        const float ya = y[points[a]];
        for (std::size_t b = a + 1; b < points.size(); ++b) {
            const float dx = x[points[b]] - xa;
            if (dx != 0.0F) {
                slopes.push_back((y[points[b]] - ya) / dx);
            }
        }
    }
    if (slopes.empty()) {
        return std::unexpected(TheilSenError{.kind = TheilSenError::Kind::NoSlopes, .x_len = 0, .y_len = 0});
    }
    const float slope = median_in_place(slopes);
    if (slope == 0.0F) {
        return std::unexpected(TheilSenError{.kind = TheilSenError::Kind::ZeroSlope, .x_len = 0, .y_len = 0});
    }
    std::vector<float> intercepts(n);
    for (std::size_t k = 0; k < n; ++k) {
        intercepts[k] = y[k] - x[k] * slope;
    }
    const float intercept = median_in_place(intercepts);
    return ShiftScale{.shift = shift - (intercept / slope) * scale, .scale = (1.0F / slope) * scale};
}

std::expected<std::vector<float>, QuantileError> calculate_quantiles(std::span<const float> data,
                                                                     std::span<const float> quantiles) {
    if (data.empty()) {
        return std::unexpected(QuantileError{.kind = QuantileError::Kind::EmptyData, .quantile = 0.0F});
    }
    if (quantiles.empty()) {
        return std::unexpected(QuantileError{.kind = QuantileError::Kind::EmptyQuantiles, .quantile = 0.0F});
    }
    std::vector<float> sorted(data.begin(), data.end());
    std::ranges::stable_sort(sorted, float_less);
    std::vector<float> result;
    result.reserve(quantiles.size());
    for (const float q : quantiles) {
        if (q > 1.0F || q < 0.0F) {
            return std::unexpected(QuantileError{.kind = QuantileError::Kind::InvalidQuantile, .quantile = q});
        }
        const auto [lo, hi, frac] = detail::quantile_position(q, sorted.size());
        if (lo == hi) {
            result.push_back(sorted[lo]);
        } else {
            result.push_back(frac * sorted[hi] + (1.0F - frac) * sorted[lo]);
        }
    }
    return result;
}

std::expected<std::pair<std::vector<float>, std::vector<float>>, RoughRescaleError> prep_rough_rescale(
    std::span<const std::uint64_t> seq_to_sig_map, std::span<const float> levels, std::span<const float> signal,
    float scale, float shift, std::span<const float> quantiles, std::uint64_t clip_bases, bool use_base_center) {
    const std::uint64_t num_levels = levels.size();
    const bool clipping = clip_bases != 0 && clip_bases < num_levels && 2 * clip_bases < num_levels;
    const std::uint64_t first = clipping ? clip_bases : 0;
    const std::uint64_t stop = clipping ? num_levels - clip_bases : signal.size();

    std::vector<float> signal_values;
    if (use_base_center) {
        // One value per base: the sample at the centre of its span.
        const std::uint64_t bases =
            seq_to_sig_map.empty() ? 0 : std::min<std::uint64_t>(num_levels, seq_to_sig_map.size() - 1);
        const std::uint64_t keep = stop - first;
        std::uint64_t seen = 0;
        signal_values.reserve(std::min(bases, keep));
        for (std::uint64_t i = 0; i < bases && signal_values.size() < keep; ++i) {
            const std::uint64_t a = seq_to_sig_map[i];
            const std::uint64_t b = seq_to_sig_map[i + 1];
            const std::uint64_t centre = (a >> 1U) + (b >> 1U) + (a & b & 1U);
            if (centre >= signal.size()) {
                continue;
            }
            if (seen++ < first) {
                continue;
            }
            signal_values.push_back((signal[centre] - shift) / scale);
        }
    } else {
        if (seq_to_sig_map.empty()) {
            return std::unexpected(RoughRescaleError{RoughRescaleError::DataPreparation{.text = "Empty seq_to_sig_map"}});
        }
        // Every sample of the bases that are kept (all bases when nothing is clipped).
        const std::uint64_t last_entry = seq_to_sig_map.size() - 1;
        const std::uint64_t from = seq_to_sig_map[std::min(first, last_entry)];
        const std::uint64_t to_entry = clipping ? std::min(stop, last_entry) : std::min(num_levels, last_entry);
        const std::uint64_t to = std::min<std::uint64_t>(seq_to_sig_map[to_entry], signal.size());
        if (from < to) {
            signal_values.reserve(to - from);
            for (std::uint64_t t = from; t < to; ++t) {
                signal_values.push_back((signal[t] - shift) / scale);
            }
        }
    }
    const std::uint64_t level_from = std::min(num_levels, first);
    const std::uint64_t level_to = std::max(level_from, std::min(num_levels, stop));
    const std::span<const float> level_values = levels.subspan(level_from, level_to - level_from);

    auto signal_quantiles = calculate_quantiles(signal_values, quantiles);
    if (!signal_quantiles) {
        return std::unexpected(RoughRescaleError{signal_quantiles.error()});
    }
    auto level_quantiles = calculate_quantiles(level_values, quantiles);
    if (!level_quantiles) {
        return std::unexpected(RoughRescaleError{level_quantiles.error()});
    }
    return std::pair{std::move(*signal_quantiles), std::move(*level_quantiles)};
}

std::expected<ShiftScale, RoughRescaleError> rough_rescale_lstsq(std::span<const std::uint64_t> seq_to_sig_map,
                                                                 std::span<const float> levels,
                                                                 std::span<const float> signal,
                                                                 std::span<const float> quantiles,
                                                                 std::uint64_t clip_bases, float scale, float shift,
                                                                 bool use_base_center) {
    QLOG_TRACE(
        "rough_rescale_lstsq input:  scale = {}, shift = {}, seq_to_signal_map = {}, levels = {}, signal = {}, "
        "quantiles = {}, clip_bases = {}, use_base_center = {}",
        display_f32(scale), display_f32(shift), get_log_vector_sample(seq_to_sig_map, kLogSample),
        get_log_vector_sample(levels, kLogSample), get_log_vector_sample(signal, kLogSample),
        get_log_vector_sample(quantiles, kLogSample), clip_bases, use_base_center);
    auto result = rough_rescale_with(seq_to_sig_map, levels, signal, quantiles, clip_bases, scale, shift,
                                     use_base_center, [&](std::span<const float> x, std::span<const float> y) {
                                         return least_squares(x, y, shift, scale);
                                     });
    if (result) {
        QLOG_DEBUG("rough_rescale_lstsq output: new_scale = {}, new_shift = {}", display_f32(result->scale),
                   display_f32(result->shift));
    }
    return result;
}

std::expected<ShiftScale, RoughRescaleError> rough_rescale_theil_sen(std::span<const std::uint64_t> seq_to_sig_map,
                                                                     std::span<const float> levels,
                                                                     std::span<const float> signal,
                                                                     std::span<const float> quantiles,
                                                                     std::uint64_t clip_bases, float scale,
                                                                     float shift, bool use_base_center) {
    QLOG_TRACE(
        "rough_rescale_theil_sen input:  scale = {}, shift = {}, seq_to_signal_map = {}, levels = {}, signal = {}, "
        "quantiles = {}, clip_bases = {}, use_base_center = {}",
        display_f32(scale), display_f32(shift), get_log_vector_sample(seq_to_sig_map, kLogSample),
        get_log_vector_sample(levels, kLogSample), get_log_vector_sample(signal, kLogSample),
        get_log_vector_sample(quantiles, kLogSample), clip_bases, use_base_center);
    auto result = rough_rescale_with(seq_to_sig_map, levels, signal, quantiles, clip_bases, scale, shift,
                                     use_base_center, [&](std::span<const float> x, std::span<const float> y) {
                                         return theil_sen(x, y, 0, shift, scale);
                                     });
    if (result) {
        QLOG_DEBUG("rough_rescale_theil_sen output: new_scale = {}, new_shift = {}", display_f32(result->scale),
                   display_f32(result->shift));
    }
    return result;
}

std::expected<ShiftScale, RescaleError> rescale(std::span<const std::uint64_t> seq_to_sig_map,
                                                std::span<const float> levels, std::span<const float> signal,
                                                const execute::RescaleAlgo& rescale_algo, float scale, float shift) {
    QLOG_DEBUG("rescale input: scale = {}, shift = {}, seq_to_signal_map = {}, levels = {}, signal = {}, rescale_algo = {}",
               display_f32(scale), display_f32(shift), get_log_vector_sample(seq_to_sig_map, kLogSample),
               get_log_vector_sample(levels, kLogSample), get_log_vector_sample(signal, kLogSample),
               rescale_algo.debug());
    if (seq_to_sig_map.empty()) {
        return std::unexpected(RescaleError::simple(RescaleError::Kind::EmptyMap));
    }
    if (seq_to_sig_map.size() != levels.size() + 1) {
        return std::unexpected(
            RescaleError::simple(RescaleError::Kind::LevelsLength, levels.size(), seq_to_sig_map.size() - 1));
    }
    for (std::size_t i = 1; i < seq_to_sig_map.size(); ++i) {
        if (seq_to_sig_map[i] < seq_to_sig_map[i - 1]) {
            return std::unexpected(RescaleError::simple(RescaleError::Kind::MapDecreasing, i));
        }
    }
    if (seq_to_sig_map.back() > signal.size()) {
        return std::unexpected(
            RescaleError::simple(RescaleError::Kind::MapOutsideSignal, seq_to_sig_map.back(), signal.size()));
    }
    const std::uint64_t n = levels.size();
    std::vector<float> dwell(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        dwell[i] = static_cast<float>(seq_to_sig_map[i + 1] - seq_to_sig_map[i]);
    }

    const auto visit_common = [](const auto& algo) {
        return std::tuple{algo.dwell_filter_lower_percentile, algo.dwell_filter_upper_percentile, algo.min_abs_level,
                          algo.n_bases_truncate, algo.min_num_filtered_levels};
    };
    const auto [lower_p, upper_p, min_abs_level, truncate, min_kept] = std::visit(visit_common, rescale_algo.value);

    if (n < min_kept) {
        return std::unexpected(RescaleError::simple(RescaleError::Kind::TooFewBases, n, min_kept));
    }
    if (truncate > n / 2) {
        return std::unexpected(RescaleError::simple(RescaleError::Kind::TooShortToTruncate, n, truncate));
    }
    if (n - 2 * truncate < min_kept) {
        return std::unexpected(RescaleError::simple(RescaleError::Kind::TooShortAfterTruncation, n - 2 * truncate, min_kept));
    }
    const std::array<float, 2> bounds_q{lower_p, upper_p};
    auto bounds = calculate_quantiles(dwell, bounds_q);
    if (!bounds) {
        return std::unexpected(RescaleError::from(bounds.error()));
    }
    const float lower = (*bounds)[0];
    const float upper = (*bounds)[1];
    const float mean_level = sum_f32(levels) / static_cast<float>(n);

    std::vector<float> x;
    std::vector<float> y;
    for (std::uint64_t i = truncate; i < n - truncate; ++i) {
        if (!(lower < dwell[i] && dwell[i] < upper)) {
            continue;
        }
        if (!(std::fabs(levels[i] - mean_level) > min_abs_level)) {
            continue;
        }
        const float mean = sum_f32(signal.subspan(seq_to_sig_map[i], seq_to_sig_map[i + 1] - seq_to_sig_map[i])) / dwell[i];
        x.push_back((mean - shift) / scale);
        y.push_back(levels[i]);
    }
    if (x.size() < min_kept) {
        return std::unexpected(RescaleError::simple(RescaleError::Kind::TooFewBases, x.size(), min_kept));
    }
    std::expected<ShiftScale, RescaleError> result;
    if (const auto* ts = std::get_if<execute::RescaleAlgo::TheilSen>(&rescale_algo.value)) {
        auto fit = theil_sen(x, y, ts->max_points, shift, scale);
        if (!fit) {
            return std::unexpected(RescaleError::from(fit.error()));
        }
        result = *fit;
    } else {
        auto fit = least_squares(x, y, shift, scale);
        if (!fit) {
            return std::unexpected(RescaleError::from(fit.error()));
        }
        result = *fit;
    }
    QLOG_DEBUG("rescale output: new_scale = {}, new_shift = {}", display_f32(result->scale), display_f32(result->shift));
    return result;
}

}  // namespace alignment::core::refinement::rescale
