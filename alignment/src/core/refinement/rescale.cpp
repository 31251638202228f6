// Refits the shift and scale that normalise a signal, so that (sample - shift) / scale lines up
// with the expected levels. The three entry points build paired x (normalised signal) and y
// (level) values, fit a line by least squares or by Theil-Sen, and fold slope and intercept back
// into the shift and scale they were given. The rough variants pair quantiles of signal and
// levels, while rescale pairs each kept base's mean signal with its level. Quantiles come from a
// stable float sort, and medians from a selection that reorders its input. Failures come back as
// unexpected values that the outer functions wrap in their own error types.
#define QLOG_MODULE "alignment::core::refinement::signal_map_refiner::rescale"
#include "alignment/core/refinement/rescale.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <tuple>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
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

// A strict weak order on floats that is total (NaN after every number, NaNs equal). A
// function object, so that the sorts inline it.
struct FloatLess {
    // With a NaN on either side a < b is false, so the second part decides: true when just b is
    // NaN, false when both are or when only a is.
    bool operator()(float a, float b) const { return a < b || (std::isnan(b) && !std::isnan(a)); }
};
constexpr FloatLess float_less{};

// A key per value that orders as float_less does: equal keys for the values it holds equal
// (the two zeros, every NaN), ascending with the order otherwise.
std::uint32_t order_key(float value) {
    // The largest key puts NaNs last: the key of +infinity is 0xFF800000, still below it.
    if (std::isnan(value)) {
        return 0xFFFFFFFFU;
    }
    // -0.0F compares equal to 0.0F and so gets the same bits; otherwise the two zeros would get
    // different keys and the sort could swap their input order.
    const std::uint32_t bits = value == 0.0F ? 0U : std::bit_cast<std::uint32_t>(value);
    // Negative floats grow in bits as they fall in value, so all their bits are flipped; positive
    // ones just get the top bit, which puts them above every negative. For example -1.0F
    // (0xBF800000) becomes 0x407FFFFF, zero 0x80000000 and 1.0F (0x3F800000) 0xBF800000.
    return (bits & 0x80000000U) != 0 ? ~bits : bits | 0x80000000U;
}

// Inputs from this size on are sorted by radix.
constexpr std::size_t kRadixSortMin = 256;

// Sorts by float_less keeping the input order of values it holds equal, as std::stable_sort
// does (a stable order is unique, so the result is the same, zeros' signs and NaN payloads
// included); longer inputs by a least-significant-digit radix sort of the order keys.
void stable_sort_by_float_order(std::vector<float>& values) {
    const std::size_t n = values.size();
    if (n < kRadixSortMin) {
        std::ranges::stable_sort(values, float_less);
        return;
    }
    constexpr unsigned kDigitBits = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
    constexpr unsigned kPasses = 3;  // 11 + 11 + 10 bits
    const auto digit = [](float value, unsigned pass) {
        return (order_key(value) >> (pass * kDigitBits)) & (kBuckets - 1);
    };
    // One scan fills the histograms of all three passes, which works because a pass only permutes
    // the values and so leaves the digit counts of the later passes unchanged.
    std::vector<std::size_t> counts(kPasses * kBuckets, 0);
    for (const float v : values) {
        for (unsigned pass = 0; pass < kPasses; ++pass) {
            ++counts[pass * kBuckets + digit(v, pass)];
        }
    }
    std::vector<float> buffer(n);
    for (unsigned pass = 0; pass < kPasses; ++pass) {
        std::size_t* const offsets = counts.data() + pass * kBuckets;
        // Any value would do for this test, since a digit shared by all n values is also the digit
        // of the first.
        if (offsets[digit(values[0], pass)] == n) {
            continue;  // every value has this digit: the pass would keep the order
        }
        // Turns counts into the first output slot of each bucket: counts 2, 0, 3 become offsets 0,
        // 2, 2.
        std::size_t total = 0;
        for (std::size_t b = 0; b < kBuckets; ++b) {
            const std::size_t count = offsets[b];
            offsets[b] = total;
            total += count;
        }
        // Reading front to back and filling each bucket upwards keeps values with the same digit
        // in their current order. Each pass relies on this to preserve the order set by the lower
        // digits.
        for (const float v : values) {
            buffer[offsets[digit(v, pass)]++] = v;
        }
        // The swap makes the output of this pass the input of the next, so the result ends up in
        // values however many passes were skipped.
        values.swap(buffer);
    }
}

// Adds strictly left to right in single precision, so the rounding depends on the order of the
// values. An empty span gives 0.
float sum_f32(std::span<const float> values) {
    float sum = 0.0F;
    for (const float v : values) {
        sum = sum + v;
    }
    return sum;
}

// Float to index: truncation toward zero, NaN and negatives give 0, saturating at the top.
std::uint64_t saturating_index(float value) {
    // Written as a negated comparison so that NaN, for which every comparison is false, also lands
    // here.
    if (!(value > 0.0F)) {
        return 0;
    }
    // The bound is 2^64, the first float that does not fit; converting it or anything larger to a
    // 64-bit integer would be undefined behaviour.
    if (value >= 18446744073709551616.0F) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(value);
}

// Distinct indices drawn uniformly from [0, n) by a partial shuffle; the generator is local
// to the call and seeded from the operating system.
std::vector<std::size_t> sample_indices(std::size_t n, std::size_t count) {
    // Needs count <= n, or the range [i, n - 1] would become invalid; theil_sen calls it only with
    // max_points < n. Step i swaps a random element of the not yet chosen tail into slot i, and
    // later steps leave that slot alone, so no index is drawn twice. The draw differs from call to
    // call.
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

// Shared path of the two rough variants: prepare the quantile pairs, then call fit with signal
// quantiles as x and level quantiles as y. Either error is returned as a RoughRescaleError. Scale
// comes before shift here, while the fitting functions take shift first; both are floats, so a
// mix-up would compile.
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

namespace {

// The values at ranks k - 1 (when `with_lower`) and k of the order of float_less (numbers
// ascending, NaN last). Equal numbers, the two zeros among them, are interchangeable in that
// order, and any NaN stands for every NaN. The values are reordered.
struct RankedPair {
    float lower = 0.0F;
    float upper = 0.0F;
};

// Selection over the whole input: the NaNs are moved to the back first, so the numbers can
// be selected with the plain float order.
RankedPair select_ranks_whole(std::span<float> values, std::size_t k, bool with_lower) {
    // NaNs must be out of the way before nth_element, because plain < is not a valid ordering when
    // they are present.
    const auto numbers_end = std::partition(values.begin(), values.end(), [](float v) { return !std::isnan(v); });
    const auto numbers = static_cast<std::size_t>(numbers_end - values.begin());
    const auto at = [&](std::size_t rank) { return values.begin() + static_cast<std::ptrdiff_t>(rank); };
    RankedPair ranked;
    if (k < numbers) {
        std::nth_element(values.begin(), at(k), numbers_end);
        ranked.upper = values[k];
        if (with_lower) {
            // nth_element leaves everything before position k no larger than values[k], so rank k
            // - 1 is the maximum of that front part. Callers must have k >= 1 when they ask for
            // it, or the range would be empty.
            ranked.lower = *std::max_element(values.begin(), at(k));
        }
        return ranked;
    }
    ranked.upper = values[k];  // a NaN
    if (with_lower) {
        // Rank k is a NaN here, but rank k - 1 is still a number when k equals the count of
        // numbers. For {1, 2, NaN, NaN} with k = 2, lower is 2 and upper is NaN.
        ranked.lower = k - 1 < numbers ? *std::max_element(values.begin(), numbers_end) : values[k - 1];
    }
    return ranked;
}

// Inputs from this size on are first narrowed to a window around the median.
constexpr std::size_t kWindowedSelectionMin = 16384;
// At the smallest windowed input, 16384 values, this takes every fourth value.
constexpr std::size_t kPivotSample = 4096;
// Half width of the window in sample ranks: 4 standard deviations of the sample median's rank.
constexpr std::size_t kPivotMargin = 128;

// Selection of ranks k - 1 and k narrowed to a window: two pivots around rank k from an evenly
// spaced sample, one counting pass, and the values between the pivots moved to the front,
// where the plain selection finishes the job. Returns nothing (values untouched) when the
// window misses a rank, so the caller can select over the whole input.
std::optional<RankedPair> select_ranks_windowed(std::span<float> values, std::size_t k, bool with_lower) {
    const std::size_t n = values.size();
    std::array<float, kPivotSample> sample{};
    std::size_t sampled = 0;
    for (std::size_t j = 0; j < kPivotSample; ++j) {
        // Multiplying before dividing spreads the sample over the whole input even when n is not a
        // multiple of the sample size.
        const float v = values[j * n / kPivotSample];
        if (!std::isnan(v)) {
            sample[sampled++] = v;
        }
    }
    // NaNs come last in the order, so rank k falls at the same rank of the sample's numbers.
    const std::size_t centre = k * kPivotSample / n;
    // Gives up when a pivot rank would fall below zero, where the unsigned subtraction would wrap,
    // or beyond the numbers in the sample. The second case also covers inputs with so many NaNs
    // that rank k lies among or close to them.
    if (centre < kPivotMargin || centre + kPivotMargin >= sampled) {
        return std::nullopt;
    }
    const auto sample_at = [&](std::size_t rank) { return sample.begin() + static_cast<std::ptrdiff_t>(rank); };
    std::nth_element(sample.begin(), sample_at(centre - kPivotMargin), sample_at(sampled));
    const float low = sample[centre - kPivotMargin];
    // Starts just after the low pivot: the first selection left nothing smaller there, so
    // positions in the sample still equal ranks and only the tail needs work.
    std::nth_element(sample_at(centre - kPivotMargin + 1), sample_at(centre + kPivotMargin), sample_at(sampled));
    const float high = sample[centre + kPivotMargin];

    // Without branches (the outcome of each comparison is as good as random): a NaN is
    // neither below nor inside.
    const auto is_inside = [low, high](float v) { return static_cast<unsigned>(v >= low) & static_cast<unsigned>(v <= high); };
    std::size_t below = 0;
    std::size_t inside = 0;
    constexpr std::size_t kBlock = std::size_t{1} << 20;  // 32-bit counters within a block
    for (std::size_t from = 0; from < n; from += kBlock) {
        const std::span<const float> block = values.subspan(from, std::min(kBlock, n - from));
        std::uint32_t block_below = 0;
        std::uint32_t block_inside = 0;
        for (const float v : block) {
            block_below += static_cast<unsigned>(v < low);
            block_inside += is_inside(v);
        }
        below += block_below;
        inside += block_inside;
    }
    const std::size_t first_needed = with_lower ? k - 1 : k;
    // The window covers ranks below to below + inside - 1 and must contain every rank asked for.
    // With n = 16384, k = 8192, below = 7700 and inside = 1000 it covers 7700 to 8699, so ranks
    // 8191 and 8192 are both in it.
    if (below > first_needed || below + inside <= k) {
        return std::nullopt;
    }
    // Every value is written at kept, but kept advances only for those inside, so the others are
    // overwritten by the next write. As kept <= i, no unread value is lost. The pass destroys
    // values outside the window, so it must come after the last return of nothing, which promises
    // an untouched input.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const float v = values[i];
        values[kept] = v;
        kept += is_inside(v);
    }
    // Dropping the values below the window lowers each rank by their number: in the example above,
    // rank 8192 becomes 492. No NaN passes the window test, so only numbers are left.
    return select_ranks_whole(values.first(inside), k - below, with_lower);
}

}  // namespace

// Needs at least one value. Both selection routes give the same ranks, so the input size affects
// speed and not the result. The contents are scratch afterwards, since they may be reordered or
// partly overwritten. For {4, 1, 3, 2}, k is 2, the ranks give 2 and 3, and the median is 2.5.
// NaNs count as the largest values.
float median_in_place(std::span<float> values) {
    const std::size_t n = values.size();
    const std::size_t k = n / 2;
    const bool even = n % 2 == 0;
    std::optional<RankedPair> ranked;
    if (n >= kWindowedSelectionMin) {
        ranked = select_ranks_windowed(values, k, even);
    }
    if (!ranked) {
        ranked = select_ranks_whole(values, k, even);
    }
    return even ? (ranked->lower + ranked->upper) * 0.5F : ranked->upper;
}

// Places quantile q between two neighbouring ranks of n sorted values, with frac as the weight of
// the upper one. For q = 0.25 and n = 6 the position is 1.25, giving lo 1, hi 2 and frac 0.25.
QuantilePosition quantile_position(float q, std::uint64_t n) {
    const std::uint64_t last = n == 0 ? 0 : n - 1;
    const float pos = q * static_cast<float>(last);
    // (n - 1) as a float can round up past the last index for very long inputs: clamp.
    const std::uint64_t lo = std::min(saturating_index(std::floor(pos)), last);
    const std::uint64_t hi = std::min(saturating_index(std::ceil(pos)), last);
    return QuantilePosition{.lo = lo, .hi = hi, .frac = pos - static_cast<float>(lo)};
}

}  // namespace detail

// Fits y = slope * x + intercept, where x was normalised with the shift and scale passed in, and
// returns the shift and scale that absorb the line. A length mismatch is the one error; a fit
// without a usable slope hands back the inputs.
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
    // An absolute threshold, not one relative to the size of x. Empty input also ends here: the
    // means are 0 / 0, but both loops are skipped and sxx stays 0.
    if (std::fabs(sxx) < kEpsilon) {
        return ShiftScale{.shift = shift, .scale = scale};
    }
    const float slope = sxy / sxx;
    // A flat line cannot be inverted, and the result below divides by the slope.
    if (slope == 0.0F) {
        return ShiftScale{.shift = shift, .scale = scale};
    }
    const float intercept = mean_y - mean_x * slope;
    // Solves slope * (s - shift) / scale + intercept for the form (s - new shift) / new scale.
    // With shift 10, scale 2, slope 0.5 and intercept 1, the new scale is 4 and the new shift 6; a
    // sample of 14 has x = 2 and gives 2 either way.
    return ShiftScale{.shift = shift - intercept * scale / slope, .scale = scale / slope};
}

// Takes the median slope over pairs of points, then the median intercept, so a few outliers move
// the result little. Unlike least_squares it reports an unusable slope as an error. Time and
// memory for the slopes grow with the square of the points used, which max_points limits.
std::expected<ShiftScale, TheilSenError> theil_sen(std::span<const float> x, std::span<const float> y,
                                                   std::uint64_t max_points, float shift, float scale) {
    if (x.size() != y.size()) {
        return std::unexpected(
            TheilSenError{.kind = TheilSenError::Kind::LengthMismatch, .x_len = x.size(), .y_len = y.size()});
    }
    const std::size_t n = x.size();
    std::vector<std::size_t> points;
    // A max_points of 0 means no limit. When all points are used nothing random is involved, so
    // the result is repeatable.
    if (max_points != 0 && max_points < n) {
        points = sample_indices(n, static_cast<std::size_t>(max_points));
    } else {
        points.resize(n);
        std::iota(points.begin(), points.end(), std::size_t{0});
    }
    // The points of the set side by side, so that each point's pairs run over contiguous values.
    const std::size_t m = points.size();
    std::vector<float> px(m);
    std::vector<float> py(m);
    for (std::size_t a = 0; a < m; ++a) {
        px[a] = x[points[a]];
        py[a] = y[points[a]];
    }
    const std::size_t pairs = m >= 2 ? m * (m - 1) / 2 : 0;
    // The buffer starts uninitialised; only its first count entries, which have been written, are
    // read later.
    const auto slope_values = std::make_unique_for_overwrite<float[]>(pairs);
    std::size_t count = 0;
    // Comparing a + 1 with m, instead of a with m - 1, avoids an unsigned wrap when there are no
    // points.
    for (std::size_t a = 0; a + 1 < m; ++a) {
        const float xa = px[a];
        const float ya = py[a];
        const float* const xb = px.data() + a + 1;
        const float* const yb = py.data() + a + 1;
        const std::size_t rest = m - a - 1;
        // The slopes kept so far never exceed the pairs already visited, so the remaining space
        // holds at least rest entries.
        float* const out = slope_values.get() + count;
        // Every pair first (a pair with dx 0 writes a value that is dropped below).
        std::size_t vertical = 0;
        for (std::size_t j = 0; j < rest; ++j) {
            const float dx = xb[j] - xa;
            out[j] = (yb[j] - ya) / dx;
            vertical += dx == 0.0F ? 1 : 0;
        }
        // The usual case keeps the whole run as written. Otherwise the loop below computes the run
        // again and packs the slopes with a non-zero dx from the same start.
        if (vertical == 0) {
            count += rest;
            continue;
        }
        for (std::size_t j = 0; j < rest; ++j) {
            const float dx = xb[j] - xa;
            if (dx != 0.0F) {
                slope_values[count++] = (yb[j] - ya) / dx;
            }
        }
    }
    const std::span<float> slopes(slope_values.get(), count);
    // Reached with fewer than two points or when all chosen points share one x.
    if (slopes.empty()) {
        return std::unexpected(TheilSenError{.kind = TheilSenError::Kind::NoSlopes, .x_len = 0, .y_len = 0});
    }
    const float slope = detail::median_in_place(slopes);
    if (slope == 0.0F) {
        return std::unexpected(TheilSenError{.kind = TheilSenError::Kind::ZeroSlope, .x_len = 0, .y_len = 0});
    }
    // Uses all n points, not just the sampled ones, because this step costs only linear time.
    // Slopes exist at this point, so n is at least 2 and the median has input.
    std::vector<float> intercepts(n);
    for (std::size_t k = 0; k < n; ++k) {
        intercepts[k] = y[k] - x[k] * slope;
    }
    const float intercept = detail::median_in_place(intercepts);
    // The same inversion of the line as in least_squares.
    return ShiftScale{.shift = shift - (intercept / slope) * scale, .scale = (1.0F / slope) * scale};
}

// Sorts a copy, so data stays as it was, and returns one value per requested quantile in the order
// requested, which need not be ascending. One quantile outside [0, 1] fails the whole call.
std::expected<std::vector<float>, QuantileError> calculate_quantiles(std::span<const float> data,
                                                                     std::span<const float> quantiles) {
    if (data.empty()) {
        return std::unexpected(QuantileError{.kind = QuantileError::Kind::EmptyData, .quantile = 0.0F});
    }
    if (quantiles.empty()) {
        return std::unexpected(QuantileError{.kind = QuantileError::Kind::EmptyQuantiles, .quantile = 0.0F});
    }
    std::vector<float> sorted(data.begin(), data.end());
    stable_sort_by_float_order(sorted);
    std::vector<float> result;
    result.reserve(quantiles.size());
    for (const float q : quantiles) {
        if (q > 1.0F || q < 0.0F) {
            return std::unexpected(QuantileError{.kind = QuantileError::Kind::InvalidQuantile, .quantile = q});
        }
        const auto [lo, hi, frac] = detail::quantile_position(q, sorted.size());
        // An exact rank is returned without interpolation; for an infinite value the formula below
        // would compute 0 * infinity and yield NaN.
        if (lo == hi) {
            result.push_back(sorted[lo]);
        } else {
            result.push_back(frac * sorted[hi] + (1.0F - frac) * sorted[lo]);
        }
    }
    return result;
}

// Returns signal quantiles first and level quantiles second. Both use the same quantile list, so
// they have equal length and entry i of one pairs with entry i of the other.
std::expected<std::pair<std::vector<float>, std::vector<float>>, RoughRescaleError> prep_rough_rescale(
    std::span<const std::uint64_t> seq_to_sig_map, std::span<const float> levels, std::span<const float> signal,
    float scale, float shift, std::span<const float> quantiles, std::uint64_t clip_bases, bool use_base_center) {
    const std::uint64_t num_levels = levels.size();
    // Clipping applies only if at least one level remains after removing clip_bases from both
    // ends. With 10 levels, clipping 3 keeps levels 3 to 6, while clipping 5 leaves nothing and is
    // ignored. Testing clip_bases < num_levels first also rules out huge values for which the
    // doubling would wrap.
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
            // The midpoint rounded down, without forming a + b, which could overflow. The last
            // term restores the half lost from each of two odd numbers: 7 and 9 give 3 + 4 + 1 =
            // 8, and 7 and 10 give 3 + 5 + 0 = 8.
            const std::uint64_t centre = (a >> 1U) + (b >> 1U) + (a & b & 1U);
            if (centre >= signal.size()) {
                continue;
            }
            // Counts only bases whose centre lies in the signal, so the leading clip skips that
            // many usable bases.
            if (seen++ < first) {
                continue;
            }
            signal_values.push_back((signal[centre] - shift) / scale);
        }
    } else {
        // Without this the size() - 1 below would wrap. The branch above treats an empty map as
        // zero bases, which then fails in calculate_quantiles as empty data.
        if (seq_to_sig_map.empty()) {
            return std::unexpected(RoughRescaleError{RoughRescaleError::DataPreparation{.text = "Empty seq_to_sig_map"}});
        }
        // Every sample of the bases that are kept (all bases when nothing is clipped).
        const std::uint64_t last_entry = seq_to_sig_map.size() - 1;
        // Entry i of the map is where base i starts and entry i + 1 where it ends, so entry stop
        // ends the last kept base. Clipping 3 of 10 bases reads from entry 3 up to entry 7, the
        // samples of bases 3 to 6. Both positions are limited to the last entry of a shorter map.
        const std::uint64_t from = seq_to_sig_map[std::min(first, last_entry)];
        const std::uint64_t to_entry = clipping ? std::min(stop, last_entry) : std::min(num_levels, last_entry);
        const std::uint64_t to = std::min<std::uint64_t>(seq_to_sig_map[to_entry], signal.size());
        // An empty or reversed range leaves no values, which calculate_quantiles reports as empty
        // data.
        if (from < to) {
            signal_values.reserve(to - from);
            for (std::uint64_t t = from; t < to; ++t) {
                signal_values.push_back((signal[t] - shift) / scale);
            }
        }
    }
    const std::uint64_t level_from = std::min(num_levels, first);
    // Keeping level_to at or above level_from stops the unsigned length of the subspan from
    // wrapping.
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

// Matches the two distributions rather than single bases: the map only selects which samples enter
// the quantiles. If the signal quantiles are all equal or the slope is zero, least_squares returns
// the old values and the call still succeeds.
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

// Same preparation as the least-squares variant, but a slope of zero or a lack of distinct signal
// quantiles is an error here.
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
                                         // The 0 lifts the point limit, so every pair of quantiles
                                         // is used: 19 quantiles give 171 pairs.
                                         return theil_sen(x, y, 0, shift, scale);
                                     });
    if (result) {
        QLOG_DEBUG("rough_rescale_theil_sen output: new_scale = {}, new_shift = {}", display_f32(result->scale),
                   display_f32(result->shift));
    }
    return result;
}

// Validates the map, filters the bases by dwell and level, and fits the mean signal of each
// remaining base against its level. The checks come first because the unsigned differences and
// subspans further down rely on them.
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
    // Equal neighbours are allowed and mean a base with no samples. A decrease would make the
    // unsigned dwell wrap to a huge number.
    for (std::size_t i = 1; i < seq_to_sig_map.size(); ++i) {
        if (seq_to_sig_map[i] < seq_to_sig_map[i - 1]) {
            return std::unexpected(RescaleError::simple(RescaleError::Kind::MapDecreasing, i));
        }
    }
    // As the map does not decrease, its last entry is the largest, so this one test covers every
    // subspan taken from the signal.
    if (seq_to_sig_map.back() > signal.size()) {
        return std::unexpected(
            RescaleError::simple(RescaleError::Kind::MapOutsideSignal, seq_to_sig_map.back(), signal.size()));
    }
    const std::uint64_t n = levels.size();
    std::vector<float> dwell(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        dwell[i] = static_cast<float>(seq_to_sig_map[i + 1] - seq_to_sig_map[i]);
    }

    // Works on each alternative of the variant through their common field names. The tuple order
    // must match the names bound from it below.
    const auto visit_common = [](const auto& algo) {
        return std::tuple{algo.dwell_filter_lower_percentile, algo.dwell_filter_upper_percentile, algo.min_abs_level,
                          algo.n_bases_truncate, algo.min_num_filtered_levels};
    };
    const auto [lower_p, upper_p, min_abs_level, truncate, min_kept] = std::visit(visit_common, rescale_algo.value);

    if (n < min_kept) {
        return std::unexpected(RescaleError::simple(RescaleError::Kind::TooFewBases, n, min_kept));
    }
    // Must precede the subtraction that follows, which would wrap if both ends together held more
    // than n bases. Comparing with n / 2 avoids doubling truncate.
    if (truncate > n / 2) {
        return std::unexpected(RescaleError::simple(RescaleError::Kind::TooShortToTruncate, n, truncate));
    }
    if (n - 2 * truncate < min_kept) {
        return std::unexpected(RescaleError::simple(RescaleError::Kind::TooShortAfterTruncation, n - 2 * truncate, min_kept));
    }
    // The bounds are fractions from 0 to 1, as calculate_quantiles rejects others, and they are
    // taken over all bases, the truncated ends included. If n is 0 and min_kept allows it, this
    // call fails on empty data before the mean level divides by n.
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
        // Both bounds are strict. For dwells 2, 4, 6, 8, 10 and fractions 0.25 and 0.75 the bounds
        // are 4 and 8, so only the dwell of 6 stays. The lower bound is never negative, so a base
        // without samples is dropped here and the division by dwell below cannot be by zero.
        if (!(lower < dwell[i] && dwell[i] < upper)) {
            continue;
        }
        // The negated form also drops a base when the difference is NaN.
        if (!(std::fabs(levels[i] - mean_level) > min_abs_level)) {
            continue;
        }
        const float mean = sum_f32(signal.subspan(seq_to_sig_map[i], seq_to_sig_map[i + 1] - seq_to_sig_map[i])) / dwell[i];
        // Normalised with the current shift and scale, since the fits express their result
        // relative to those. x and y grow together, so their lengths always agree.
        x.push_back((mean - shift) / scale);
        y.push_back(levels[i]);
    }
    // The earlier check counted all bases; this one counts those that passed the filters.
    if (x.size() < min_kept) {
        return std::unexpected(RescaleError::simple(RescaleError::Kind::TooFewBases, x.size(), min_kept));
    }
    std::expected<ShiftScale, RescaleError> result;
    // Any alternative other than TheilSen goes to least squares. With a max_points below the
    // number of kept bases, the Theil-Sen result can vary between calls because its points are
    // drawn at random.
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
