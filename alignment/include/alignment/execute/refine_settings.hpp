#pragma once
// Settings of the signal refinement: which maps are refined, the dynamic-programme method,
// the band sizes and the two rescaling stages. Plain values: built once from the command line,
// then only read by the engine.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace alignment::execute {

// Which sequence-to-signal maps the refiner works on.
enum class WhichToRefine : std::uint8_t { Both = 0, Query = 1, Reference = 2 };

// Largest effective dwell-penalty limit the engine accepts. The effective limit is the limit,
// or the target when the limit exceeds it (see effective_dwell_penalty_limit). It is the length
// of the per-pass penalty table (one entry per sample of dwell), so an infinite or astronomic
// limit would ask for an absurd allocation: 2^20 entries (4 MiB) is far beyond any real dwell.
// The configuration rejects larger values and a refinement pass fails on them as well.
inline constexpr float kMaxDwellPenaltyLimit = 1048576.0F;

// The dynamic-programme method of one refinement pass.
struct RefineAlgo {
    struct Viterbi {
        bool operator==(const Viterbi&) const = default;
    };
    // Penalises bases that own fewer samples than `limit` (at most `target`).
    struct DwellPenalty {
        float target = 4.0F;
        float limit = 3.0F;
        float weight = 0.5F;
        bool operator==(const DwellPenalty&) const = default;
    };

    std::variant<Viterbi, DwellPenalty> value{DwellPenalty{}};

    [[nodiscard]] std::string debug() const;
    [[nodiscard]] bool is_viterbi() const { return std::holds_alternative<Viterbi>(value); }
    [[nodiscard]] const DwellPenalty* dwell_penalty() const { return std::get_if<DwellPenalty>(&value); }
    bool operator==(const RefineAlgo&) const = default;
};

// The limit actually used for a dwell-penalty table: the limit, or the target when the limit
// exceeds it. Values above kMaxDwellPenaltyLimit are refused (configuration and engine).
[[nodiscard]] inline float effective_dwell_penalty_limit(float target, float limit) {
    return limit > target ? target : limit;
}

// The fine rescaling after each refinement pass.
struct RescaleAlgo {
    struct LeastSquares {
        float dwell_filter_lower_percentile = 0.1F;
        float dwell_filter_upper_percentile = 0.9F;
        float min_abs_level = 0.2F;
        std::uint64_t n_bases_truncate = 10;
        std::uint64_t min_num_filtered_levels = 10;
        bool operator==(const LeastSquares&) const = default;
    };
    struct TheilSen {
        float dwell_filter_lower_percentile = 0.1F;
        float dwell_filter_upper_percentile = 0.9F;
        float min_abs_level = 0.2F;
        std::uint64_t n_bases_truncate = 10;
        std::uint64_t min_num_filtered_levels = 10;
        std::uint64_t max_points = 1000;  // 0: use every point
        bool operator==(const TheilSen&) const = default;
    };

    std::variant<LeastSquares, TheilSen> value{TheilSen{}};
    [[nodiscard]] std::string debug() const;
    bool operator==(const RescaleAlgo&) const = default;
};

// The rough rescaling before the first refinement pass.
struct RoughRescaleAlgo {
    struct NoRoughRescaling {
        bool operator==(const NoRoughRescaling&) const = default;
    };
    struct LeastSquares {
        std::vector<float> quantiles;
        std::uint64_t clip_bases = 10;
        bool use_base_center = true;
        bool operator==(const LeastSquares&) const = default;
    };
    struct TheilSen {
        std::vector<float> quantiles;
        std::uint64_t clip_bases = 10;
        bool use_base_center = true;
        bool operator==(const TheilSen&) const = default;
    };

    std::variant<NoRoughRescaling, LeastSquares, TheilSen> value{NoRoughRescaling{}};
    [[nodiscard]] std::string debug() const;
    bool operator==(const RoughRescaleAlgo&) const = default;
};

struct RefineSettings {
    WhichToRefine which_map_to_refine = WhichToRefine::Query;
    RefineAlgo refinement_algo{};
    std::uint64_t n_refinement_iters = 2;
    std::uint64_t half_bandwidth = 5;
    std::uint64_t adjust_band_min_size = 2;
    RescaleAlgo rescale_algo{};
    RoughRescaleAlgo rough_rescale_algo{};
    bool normalize_levels = false;
    [[nodiscard]] std::string debug() const;
    bool operator==(const RefineSettings&) const = default;
};

// Debug renderings in structure form (the debug() members return the same texts), e.g. "DwellPenalty { target: 4.0, limit: 3.0, weight: 0.5 }".
[[nodiscard]] std::string debug_string(WhichToRefine value);
[[nodiscard]] std::string debug_string(const RefineAlgo& value);
[[nodiscard]] std::string debug_string(const RescaleAlgo& value);
[[nodiscard]] std::string debug_string(const RoughRescaleAlgo& value);
[[nodiscard]] std::string debug_string(const RefineSettings& value);
// Found by argument lookup from helper::display::debug.
[[nodiscard]] inline std::string debug_repr(WhichToRefine value) { return debug_string(value); }

}  // namespace alignment::execute
