#pragma once
// The validated settings of one `align` run, built from the parsed command line.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "alignment/execute/refine_settings.hpp"
#include "helper/errors.hpp"
#include "helper/io.hpp"
#include "helper/logger.hpp"
#include "helper/path_resolution.hpp"

namespace alignment::execute {

// Which sequence-to-signal maps are computed and written.
enum class WhichToAlign : std::uint8_t { Both = 0, Query = 1, Reference = 2 };

// "Both", "Query", "Reference".
[[nodiscard]] std::string debug_string(WhichToAlign value);
[[nodiscard]] inline std::string debug_repr(WhichToAlign value) { return debug_string(value); }

// What one output record holds.
struct OutputConfig {
  WhichToAlign alignment_type = WhichToAlign::Query;
  bool include_sequences = true;  // output level 2 and 3
  bool include_signal = false;    // output level 3
  // "OutputConfig { alignment_type: Query, include_sequences: true, include_signal: false }"
  [[nodiscard]] std::string debug() const;
  bool operator==(const OutputConfig&) const = default;
};

struct ConfigAlign {
  std::filesystem::path bam_path;
  std::vector<std::filesystem::path> pod5_paths;  // canonical POD5 files in the order found
  std::filesystem::path kmer_table_path;
  helper::path_resolution::OutputPath output_path;  // a relative one holds the working folder
  helper::io::OutputFormat output_format = helper::io::OutputFormat::Parquet;
  bool force_overwrite = false;
  bool rna = false;
  WhichToAlign alignment_type = WhichToAlign::Query;
  OutputConfig output_config{};
  std::uint64_t output_batch_size = 4000;
  std::uint64_t worker_count = 1;  // 1: single-threaded run
  std::uint64_t queue_size = 10000;
  helper::logger::LevelFilter log_level = helper::logger::LevelFilter::Off;
  std::filesystem::path log_path;  // as given
  RefineSettings refine_settings{};

  // Reads and checks the options of a parsed `align` command in a fixed order; the first
  // failure is returned.
  static std::expected<ConfigAlign, helper::errors::CliError> from_argmatches(const CLI::App& matches);
};

// The rough-rescaling quantiles: `steps` values from `min` in equal 32-bit steps towards
// `max`, or just `min` when steps is 0 or 1.
[[nodiscard]] std::vector<float> calc_quantiles(std::uint64_t steps, float min, float max);

}  // namespace alignment::execute
