#pragma once
// The reformat output writer interface, implemented by the Parquet and the tab-separated
// writers, and the choice of writer by output format.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

#include "helper/io.hpp"
#include "reformat/core/reformater.hpp"
#include "reformat/error/execute/output_error.hpp"
#include "reformat/execute/settings.hpp"

namespace reformat {

// The settings every writer is created with.
struct WriterSettings {
  std::filesystem::path output_path;
  bool force_overwrite = false;
  std::uint64_t output_batch_size = 1;  // records per Parquet row group (unused by TSV)
  execute::config::ReformatStrategy strategy;
  execute::config::OutputShape output_shape = execute::config::OutputShape::Nested;
  bool all_equal_lengths = false;       // from Filter::equal_lengths
  std::uint64_t equal_length = 0;       // the common length L (exploded shapes)
};

class ReformatWriter {
 public:
  virtual ~ReformatWriter() = default;
  // Consumes the record.
  virtual std::expected<void, OutputError> write_record(OutputData record) = 0;
  // Writes what is buffered.
  virtual std::expected<void, OutputError> flush() = 0;
  // Writes what is buffered and completes the output.
  virtual std::expected<void, OutputError> finalize() = 0;
};

// The writer of the output format: Parquet or Tsv. Any other format is a fatal internal error
// ("CLI restricts output formats to Parquet and TSV").
std::expected<std::unique_ptr<ReformatWriter>, OutputError> create_writer(helper::io::OutputFormat format,
                                                                          const WriterSettings& settings);

// FileExists when the path's metadata can be read (it exists) and overwriting is off.
std::expected<void, OutputError> check_overwrite(const std::filesystem::path& path, bool force_overwrite);

}  // namespace reformat
