/*
 * Renders the refinement settings as one line of text in a nested "Name { field: value }" form.
 * The overload for RefineSettings calls the overloads for its enum and algorithm parts, and the
 * debug() members at the end forward to the same functions. Fields that two algorithms share are
 * formatted by one template, so their wording cannot drift apart. Tests compare some of this text
 * exactly, so names, order and spacing matter.
 */
#include "alignment/execute/refine_settings.hpp"

#include <fmt/format.h>

#include <string>

#include "helper/display.hpp"

namespace alignment::execute {

namespace {

using helper::display::debug_f32;

// The separator goes before each value but the first: 4.0 and 0.5 give "[4.0, 0.5]", and an empty
// vector gives "[]".
std::string debug_quantiles(const std::vector<float>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) {
            out += ", ";
        }
        out += debug_f32(values[i]);
    }
    out += "]";
    return out;
}

std::string debug_bool(bool value) { return value ? "true" : "false"; }

// Accepts any type with these five fields. It returns them without a name or braces, so the caller
// can add fields of its own, as TheilSen does with max_points.
template <class Rescale>
std::string debug_rescale_common(const Rescale& r) {
    return fmt::format(
        "dwell_filter_lower_percentile: {}, dwell_filter_upper_percentile: {}, min_abs_level: {}, "
        "n_bases_truncate: {}, min_num_filtered_levels: {}",
        debug_f32(r.dwell_filter_lower_percentile), debug_f32(r.dwell_filter_upper_percentile),
        debug_f32(r.min_abs_level), r.n_bases_truncate, r.min_num_filtered_levels);
}

template <class Rough>
std::string debug_rough_common(const Rough& r) {
    return fmt::format("quantiles: {}, clip_bases: {}, use_base_center: {}", debug_quantiles(r.quantiles), r.clip_bases,
                       debug_bool(r.use_base_center));
}

}  // namespace

std::string debug_string(WhichToRefine value) {
    switch (value) {
        case WhichToRefine::Both:
            return "Both";
        case WhichToRefine::Query:
            return "Query";
        case WhichToRefine::Reference:
            return "Reference";
    }
    // Reached only by a value outside the listed enumerators. The switch has no default, so a
    // compiler can warn when a new enumerator lacks a case.
    return "Both";
}

std::string debug_string(const RefineAlgo& value) {
    // A null pointer means the algorithm carries no dwell penalty. In fmt, "{{" and "}}" print
    // single braces, so the default settings read "DwellPenalty { target: 4.0, limit: 3.0, weight:
    // 0.5 }".
    if (const auto* dp = value.dwell_penalty()) {
        return fmt::format("DwellPenalty {{ target: {}, limit: {}, weight: {} }}", debug_f32(dp->target),
                           debug_f32(dp->limit), debug_f32(dp->weight));
    }
    return "Viterbi";
}

std::string debug_string(const RescaleAlgo& value) {
    if (const auto* ls = std::get_if<RescaleAlgo::LeastSquares>(&value.value)) {
        return fmt::format("LeastSquares {{ {} }}", debug_rescale_common(*ls));
    }
    // std::get throws when the variant holds another type, so a further alternative would need its
    // own branch above this line.
    const auto& ts = std::get<RescaleAlgo::TheilSen>(value.value);
    return fmt::format("TheilSen {{ {}, max_points: {} }}", debug_rescale_common(ts), ts.max_points);
}

std::string debug_string(const RoughRescaleAlgo& value) {
    if (const auto* ls = std::get_if<RoughRescaleAlgo::LeastSquares>(&value.value)) {
        return fmt::format("LeastSquares {{ {} }}", debug_rough_common(*ls));
    }
    if (const auto* ts = std::get_if<RoughRescaleAlgo::TheilSen>(&value.value)) {
        return fmt::format("TheilSen {{ {} }}", debug_rough_common(*ts));
    }
    // What remains once both fitting methods are ruled out; it has no fields to print.
    return "NoRoughRescaling";
}

std::string debug_string(const RefineSettings& value) {
    return fmt::format(
        "RefineSettings {{ which_map_to_refine: {}, refinement_algo: {}, n_refinement_iters: {}, half_bandwidth: {}, "
        "adjust_band_min_size: {}, rescale_algo: {}, rough_rescale_algo: {}, normalize_levels: {} }}",
        debug_string(value.which_map_to_refine), debug_string(value.refinement_algo), value.n_refinement_iters,
        value.half_bandwidth, value.adjust_band_min_size, debug_string(value.rescale_algo),
        debug_string(value.rough_rescale_algo), debug_bool(value.normalize_levels));
}

// Inside a member, the call with *this picks the free overload for that type, so both ways give
// the same text.
std::string RefineAlgo::debug() const { return debug_string(*this); }
std::string RescaleAlgo::debug() const { return debug_string(*this); }
std::string RoughRescaleAlgo::debug() const { return debug_string(*this); }
std::string RefineSettings::debug() const { return debug_string(*this); }

}  // namespace alignment::execute
