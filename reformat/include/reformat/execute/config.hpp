#pragma once
// The validated settings of one `reformat` run, built from the parsed command line and a look
// at the columns of the alignment file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "helper/errors.hpp"
#include "helper/io.hpp"
#include "helper/logger.hpp"
#include "helper/path_resolution.hpp"
#include "reformat/execute/settings.hpp"

namespace reformat::execute::config {

// The statistic of a command-line value of `stats`; any other text is a fatal internal error.
Stats stats_from_string(std::string_view value);

// Which sequence-to-signal maps and sequences the alignment file holds.
struct AlignmentColumns {
  bool query_to_signal = false;
  bool ref_to_signal = false;
  bool query_sequence = false;
  bool ref_sequence = false;
  bool signal = false;
};

struct ConfigReformat {
  FilterSource filter_source;
  helper::logger::LevelFilter log_level = helper::logger::LevelFilter::Off;
  std::filesystem::path alignment_path;  // as given
  helper::path_resolution::OutputPath output_path;  // a relative one holds the working folder
  std::vector<ColumnKind> columns_of_interest;
  std::filesystem::path log_path;
  SignalSource signal_source;
  ReformatStrategy strategy;
  std::uint64_t input_chunk_size = 4000;
  std::uint64_t output_batch_size = 4000;
  std::uint64_t threads = 1;  // 1: single-threaded run
  std::uint64_t queue_size = 8000;
  bool rna = false;
  bool normalize_signal = true;
  bool normalize_dwell = true;
  bool force_overwrite = false;
  helper::io::OutputFormat output_format = helper::io::OutputFormat::Parquet;
  OutputShape output_shape = OutputShape::Nested;

  // Reads and checks the options of a parsed `reformat` command in a fixed order; the first
  // failure is returned.
  static std::expected<ConfigReformat, helper::errors::CliError> from_argmatches(const CLI::App& matches);

  // The columns that the alignment file holds, from its Parquet footer.
  static std::expected<AlignmentColumns, helper::errors::CliError> inspect_alignment_file(
      const std::filesystem::path& path);

  static std::expected<AlignmentType, helper::errors::CliError> determine_alignment_type(
      const CLI::App& matches, bool has_query_alignment, bool has_ref_alignment);

  static std::expected<void, helper::errors::CliError> validate_filter_compatibility(
      const FilterSource& filter_source, bool has_query_sequence, bool has_ref_sequence,
      AlignmentType alignment_type);

  static std::expected<ReformatStrategy, helper::errors::CliError> parse_reformat_strategy(const CLI::App& matches);

  static std::vector<ColumnKind> determine_columns_of_interest(AlignmentType alignment_type,
                                                               const FilterSource& filter_source,
                                                               const SignalSource& signal_source);
};

}  // namespace reformat::execute::config
