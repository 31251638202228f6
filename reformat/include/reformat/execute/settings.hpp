#pragma once
// The small value types chosen by the reformat configuration and read by the engine, the runs
// and the writers: the data filter, the signal source, the per-base statistics, the processing
// strategy, the align output columns, the output shape and the alignment used.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace reformat::execute::config {

// The chosen data filter. The first three kinds are region sources, the last two motif sources.
struct FilterSource {
  struct RefRegions {
    std::vector<std::string> regions;  // "<REF-NAME>:<REF-START>-<REF-END>", 1-based, both ends included
    bool operator==(const RefRegions&) const = default;
  };
  struct BedFile {
    std::filesystem::path path;
    bool operator==(const BedFile&) const = default;
  };
  struct PositionsOfInterest {
    std::vector<std::string> positions;  // "<REF-NAME>:<REF-SITE>-<HALF-SIZE>", the site 1-based
    bool operator==(const PositionsOfInterest&) const = default;
  };
  struct Motifs {
    std::vector<std::string> motifs;
    bool operator==(const Motifs&) const = default;
  };
  struct MotifsFile {
    std::filesystem::path path;
    bool operator==(const MotifsFile&) const = default;
  };
  using Value = std::variant<RefRegions, BedFile, PositionsOfInterest, Motifs, MotifsFile>;

  Value value;

  bool is_region_source() const {
    return std::holds_alternative<RefRegions>(value) || std::holds_alternative<BedFile>(value) ||
           std::holds_alternative<PositionsOfInterest>(value);
  }
  bool is_motif_source() const { return !is_region_source(); }
  bool operator==(const FilterSource&) const = default;
};

// Where the signal comes from: POD5 files (as found by the POD5 discovery) or the alignment
// file's own "signal" column.
struct SignalSource {
  struct Pod5 {
    std::vector<std::filesystem::path> paths;
    bool operator==(const Pod5&) const = default;
  };
  struct AlignmentFile {
    bool operator==(const AlignmentFile&) const = default;
  };
  using Value = std::variant<Pod5, AlignmentFile>;

  Value value;
  bool operator==(const SignalSource&) const = default;
};

// One per-base statistic; the numbering 0 to 4 follows this order.
enum class Stats : std::uint8_t { Mean = 0, Median = 1, StDev = 2, Dwell = 3, SignalToNoise = 4 };

inline constexpr Stats kAllStats[] = {Stats::Mean, Stats::Median, Stats::StDev, Stats::Dwell,
                                      Stats::SignalToNoise};

// "Mean", "Median", "StDev", "Dwell", "SignalToNoise": the form shown in messages.
std::string_view debug_name(Stats stat);
inline std::string debug_repr(Stats stat) { return std::string(debug_name(stat)); }
// The command-line value: "mean", "median", "std", "dwell", "signal-to-noise".
std::string_view cli_value(Stats stat);
// The statistic of a command-line value, if it is one.
std::optional<Stats> stats_from_cli_value(std::string_view value);

// The processing strategy: per-base statistics in the user's order (repeats kept as given), or
// each base's signal chunk resampled to `target_size` points.
struct ReformatStrategy {
  struct Stats {
    std::vector<::reformat::execute::config::Stats> stats;
    bool operator==(const Stats&) const = default;
  };
  struct Interpolate {
    std::uint64_t target_size = 0;
    bool operator==(const Interpolate&) const = default;
  };
  using Value = std::variant<Stats, Interpolate>;

  Value value;
  bool operator==(const ReformatStrategy&) const = default;
};

// One column of the align output.
enum class ColumnKind : std::uint8_t {
  ReadId = 0,
  QueryAlignment = 1,
  QuerySequence = 2,
  RefAlignment = 3,
  RefSequence = 4,
  RefName = 5,
  RefStart = 6,
  Signal = 7,
  // The strand of a mapped read; files written before it was stored lack it.
  IsReverse = 8,
};

inline constexpr ColumnKind kAllColumnKinds[] = {
    ColumnKind::ReadId,      ColumnKind::QueryAlignment, ColumnKind::QuerySequence, ColumnKind::RefAlignment,
    ColumnKind::RefSequence, ColumnKind::RefName,        ColumnKind::RefStart,      ColumnKind::Signal,
    ColumnKind::IsReverse};

// The variant name, e.g. "RefAlignment".
std::string_view debug_name(ColumnKind kind);
inline std::string debug_repr(ColumnKind kind) { return std::string(debug_name(kind)); }
// The align output column name, e.g. "ref_to_signal".
std::string_view column_name(ColumnKind kind);

enum class OutputShape : std::uint8_t { Melted = 0, Exploded = 1, Nested = 2 };

// "Melted", "Exploded", "Nested".
std::string_view debug_name(OutputShape shape);
inline std::string debug_repr(OutputShape shape) { return std::string(debug_name(shape)); }
// The command-line value: "melted", "exploded", "nested".
std::string_view cli_value(OutputShape shape);
std::optional<OutputShape> output_shape_from_cli_value(std::string_view value);

// The alignment of the file that the run uses.
enum class AlignmentType : std::uint8_t { Query = 0, Reference = 1 };

// "Query", "Reference".
std::string_view debug_name(AlignmentType type);
inline std::string debug_repr(AlignmentType type) { return std::string(debug_name(type)); }

}  // namespace reformat::execute::config
