/*
 * Maps the configuration enums to fixed strings and, for statistics and output shapes, parses
 * command line text back. The parsers hold no spellings of their own but compare the text with
 * cli_value of each candidate, so both directions stay in step. The switches have no default
 * label; the return after each one covers values outside the enum. The views point to string
 * literals and stay valid for the whole program.
 */
#include "reformat/execute/settings.hpp"

namespace reformat::execute::config {

std::string_view debug_name(Stats stat) {
  switch (stat) {
    case Stats::Mean: return "Mean";
    case Stats::Median: return "Median";
    case Stats::StDev: return "StDev";
    case Stats::Dwell: return "Dwell";
    case Stats::SignalToNoise: return "SignalToNoise";
  }
  return "Unknown";
}

std::string_view cli_value(Stats stat) {
  switch (stat) {
    case Stats::Mean: return "mean";
    case Stats::Median: return "median";
    // Differs from the lower-cased enumerator name: the accepted text is "std".
    case Stats::StDev: return "std";
    case Stats::Dwell: return "dwell";
    case Stats::SignalToNoise: return "signal-to-noise";
  }
  return "unknown";
}

// The match is exact, including case: "std" gives StDev, while "stdev" and "Mean" give nothing. A
// statistic absent from kAllStats cannot be parsed, even if cli_value has a text for it.
std::optional<Stats> stats_from_cli_value(std::string_view value) {
  for (Stats stat : kAllStats) {
    if (cli_value(stat) == value) return stat;
  }
  return std::nullopt;
}

std::string_view debug_name(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::ReadId: return "ReadId";
    case ColumnKind::QueryAlignment: return "QueryAlignment";
    case ColumnKind::QuerySequence: return "QuerySequence";
    case ColumnKind::RefAlignment: return "RefAlignment";
    case ColumnKind::RefSequence: return "RefSequence";
    case ColumnKind::RefName: return "RefName";
    case ColumnKind::RefStart: return "RefStart";
    case ColumnKind::Signal: return "Signal";
    case ColumnKind::IsReverse: return "IsReverse";
  }
  return "Unknown";
}

// These are the names looked up in the file's schema, and some differ from the enumerators:
// RefAlignment is stored as ref_to_signal.
std::string_view column_name(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::ReadId: return "read_id";
    case ColumnKind::QueryAlignment: return "query_to_signal";
    case ColumnKind::QuerySequence: return "query_sequence";
    case ColumnKind::RefAlignment: return "ref_to_signal";
    case ColumnKind::RefSequence: return "ref_sequence";
    case ColumnKind::RefName: return "ref_name";
    case ColumnKind::RefStart: return "ref_start";
    case ColumnKind::Signal: return "signal";
    case ColumnKind::IsReverse: return "is_reverse";
  }
  return "unknown";
}

std::string_view debug_name(OutputShape shape) {
  switch (shape) {
    case OutputShape::Melted: return "Melted";
    case OutputShape::Exploded: return "Exploded";
    case OutputShape::Nested: return "Nested";
  }
  return "Unknown";
}

std::string_view cli_value(OutputShape shape) {
  switch (shape) {
    case OutputShape::Melted: return "melted";
    case OutputShape::Exploded: return "exploded";
    case OutputShape::Nested: return "nested";
  }
  return "unknown";
}

std::optional<OutputShape> output_shape_from_cli_value(std::string_view value) {
  // The shapes are listed by hand, so a new one has to be added here as well before its text is
  // recognised.
  for (OutputShape shape : {OutputShape::Melted, OutputShape::Exploded, OutputShape::Nested}) {
    if (cli_value(shape) == value) return shape;
  }
  return std::nullopt;
}

std::string_view debug_name(AlignmentType type) {
  switch (type) {
    case AlignmentType::Query: return "Query";
    case AlignmentType::Reference: return "Reference";
  }
  return "Unknown";
}

}  // namespace reformat::execute::config
