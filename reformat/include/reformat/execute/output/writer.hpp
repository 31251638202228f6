#pragma once
// The reformat output writer interface, implemented by the Parquet and the tab-separated
// writers, and the choice of writer by output format.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

#include "helper/atomic_output.hpp"
#include "helper/io.hpp"
#include "reformat/core/reformater.hpp"
#include "reformat/error/execute/output_error.hpp"
#include "reformat/execute/settings.hpp"

namespace reformat {

// The settings every writer is created with.
struct WriterSettings {
  helper::path_resolution::OutputPath output_path;
  bool force_overwrite = false;
  std::uint64_t output_batch_size = 1;  // records per Parquet row group (unused by TSV)
  execute::config::ReformatStrategy strategy;
  execute::config::OutputShape output_shape = execute::config::OutputShape::Nested;
  bool all_equal_lengths = false;       // from Filter::equal_lengths
  std::uint64_t equal_length = 0;       // the common length L (exploded shapes)
};

// The output is written to a temporary file beside the output path (see
// helper::atomic_output) and appears under its own name only through `commit`, after a
// successful `finalize`; a writer destroyed before that removes it.
class ReformatWriter {
 public:
  virtual ~ReformatWriter() = default;
  // Consumes the record.
  virtual std::expected<void, OutputError> write_record(OutputData record) = 0;
  // Writes what is buffered.
  virtual std::expected<void, OutputError> flush() = 0;
  // Writes what is buffered and completes the output.
  virtual std::expected<void, OutputError> finalize() = 0;

  // Puts the finalised output under its name: FileExists when, without overwriting, a file
  // has appeared there meanwhile; Io when the system fails.
  std::expected<void, OutputError> commit();

  // Records that write_record accepted and that are not in the file: still buffered, or lost
  // with a batch that could not be written. 0 after a successful finalize.
  std::uint64_t unwritten_records() const { return unwritten_; }

 protected:
  explicit ReformatWriter(helper::atomic_output::AtomicOutputFile output) : output_(std::move(output)) {}
  ReformatWriter(ReformatWriter&&) noexcept = default;

  helper::atomic_output::AtomicOutputFile output_;
  std::uint64_t unwritten_ = 0;
};

// The writer of the output format: Parquet or Tsv. Any other format is a fatal internal error
// ("CLI restricts output formats to Parquet and TSV"). Settings whose output cannot be held
// in memory (a target size too large for the points of one base, more columns than can be
// counted or allocated) are refused with an Io error for the lack of memory.
std::expected<std::unique_ptr<ReformatWriter>, OutputError> create_writer(helper::io::OutputFormat format,
                                                                          const WriterSettings& settings);

// The output file of a writer: FileExists when the path's metadata can be read (it exists)
// and overwriting is off, Io when it cannot be created.
std::expected<helper::atomic_output::AtomicOutputFile, OutputError> create_output_file(
    const helper::path_resolution::OutputPath& path, bool force_overwrite);

}  // namespace reformat
