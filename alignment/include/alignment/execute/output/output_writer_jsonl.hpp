#pragma once
// The align output as JSON lines: one compact JSON object per record, keys in ascending
// byte order, written in blocks of `batch_size` lines.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "alignment/execute/output/writer.hpp"

namespace alignment {

class OutputWriterJsonl final : public AlignmentWriter {
 public:
  static std::expected<OutputWriterJsonl, OutputError> create(const helper::path_resolution::OutputPath& path,
                                                              bool force_overwrite, std::uint64_t batch_size,
                                                              execute::OutputConfig config);

  OutputWriterJsonl(OutputWriterJsonl&& other) noexcept = default;
  OutputWriterJsonl& operator=(OutputWriterJsonl&&) = delete;
  ~OutputWriterJsonl() override = default;

  std::expected<void, OutputError> write_record(OutputData record) override;
  // Writes the pending lines as one block. When the write fails the writer is failed; the
  // temporary file is cut back to its last complete block, so a block is written whole or not
  // at all. A file written directly is never cut back or sought: what reached it of the
  // failed block stays, as in a pipe. It gets all but the block's last byte, which goes with
  // the next block: only finalize completes its data.
  std::expected<void, OutputError> flush() override;
  // Writes what is pending as the file's last write (AtomicOutputFile::write_last).
  std::expected<void, OutputError> finalize() override;

  // The JSON line (without the line feed) of a record; JsonError for text that is not
  // valid UTF-8.
  static std::expected<std::string, OutputError> to_json_line(const OutputData& record);

 private:
  OutputWriterJsonl(helper::atomic_output::AtomicOutputFile output, std::uint64_t batch_size,
                    execute::OutputConfig config);
  // Writes the first `size` bytes of `pending_`, as the file's last write when `last`.
  std::expected<void, OutputError> write_pending(std::size_t size, bool last);

  bool finalized_ = false;
  std::uint64_t batch_size_;
  execute::OutputConfig config_;
  std::string pending_;          // complete lines not yet written (after a held-back byte)
  std::uint64_t pending_count_ = 0;
  std::uint64_t written_bytes_ = 0;  // bytes of complete blocks in the file
  std::optional<OutputError> failure_;
};

}  // namespace alignment
