#pragma once
// The align output writer interface and its two implementations' common entry point.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

#include "alignment/errors/output_errors.hpp"
#include "alignment/execute/config.hpp"
#include "alignment/execute/output/output_data.hpp"

namespace alignment {

// Buffers records and writes them in batches. A writer is finalised once; afterwards
// every operation returns AlreadyFinalized. When a batch cannot be written the writer is
// failed: that error is returned again by every later operation (finalize included), so a
// lost batch can never end in a run reported as successful.
class AlignmentWriter {
 public:
  virtual ~AlignmentWriter() = default;
  virtual std::expected<void, OutputError> write_record(OutputData record) = 0;
  virtual std::expected<void, OutputError> flush() = 0;
  virtual std::expected<void, OutputError> finalize() = 0;
};

// The text "OutputData type Discriminant(<n>) does not match writer OutputSchema <config>".
std::string invalid_schema_text(const OutputData& record, const execute::OutputConfig& config);

// FileExists when the path exists (following symbolic links) and overwriting is off.
std::expected<void, OutputError> check_overwrite(const std::filesystem::path& path, bool force_overwrite);

// Opens the output file for writing (permission bits 0666 before the file-creation mask),
// truncating it when overwriting is on. Without overwriting, the file is created only if it
// does not exist at that very moment (FileExists otherwise), so a file that appeared after
// the configuration's check is never truncated. Returns the descriptor.
std::expected<int, OutputError> open_output_file(const std::filesystem::path& path, bool force_overwrite);

}  // namespace alignment
