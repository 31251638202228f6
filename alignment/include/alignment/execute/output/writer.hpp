#pragma once
// The align output writer interface and its two implementations' common entry point.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

#include "alignment/errors/output_errors.hpp"
#include "alignment/execute/config.hpp"
#include "alignment/execute/output/output_data.hpp"
#include "helper/atomic_output.hpp"

namespace alignment {

// Buffers records and writes them in batches. A writer is finalised once; afterwards
// every operation returns AlreadyFinalized. When a batch cannot be written the writer is
// failed: that error is returned again by every later operation (finalize included), so a
// lost batch can never end in a run reported as successful.
//
// The output is written to a temporary file beside the output path (see
// helper::atomic_output) and appears under its own name only through `commit`, after a
// successful `finalize`; a writer destroyed before that removes it.
class AlignmentWriter {
 public:
  virtual ~AlignmentWriter() = default;
  virtual std::expected<void, OutputError> write_record(OutputData record) = 0;
  virtual std::expected<void, OutputError> flush() = 0;
  virtual std::expected<void, OutputError> finalize() = 0;

  // Puts the finalised output under its name: FileExists when, without overwriting, a file
  // has appeared there meanwhile; FileCreation when the system fails.
  std::expected<void, OutputError> commit();

  // Records that write_record accepted and that are not in the file: still buffered, or lost
  // with a batch that could not be written. 0 after a successful finalize.
  std::uint64_t unwritten_records() const { return unwritten_; }

 protected:
  explicit AlignmentWriter(helper::atomic_output::AtomicOutputFile output) : output_(std::move(output)) {}
  AlignmentWriter(AlignmentWriter&&) noexcept = default;

  helper::atomic_output::AtomicOutputFile output_;
  std::uint64_t unwritten_ = 0;
};

// The text "OutputData type Discriminant(<n>) does not match writer OutputSchema <config>".
std::string invalid_schema_text(const OutputData& record, const execute::OutputConfig& config);

// The output file of a writer: FileExists when the path exists (following symbolic links)
// and overwriting is off, FileCreation when it cannot be created.
std::expected<helper::atomic_output::AtomicOutputFile, OutputError> create_output_file(
    const helper::path_resolution::OutputPath& path, bool force_overwrite);

}  // namespace alignment
