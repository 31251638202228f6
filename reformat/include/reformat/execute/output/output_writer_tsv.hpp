#pragma once
// The reformat output as tab-separated text: a header line, then the records in the melted
// (one line per base) or exploded (one line per record) shape. Floats are written with eight
// decimals. All text goes through an 8 MiB buffer.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "reformat/execute/output/writer.hpp"

namespace reformat::execute::output::output_tsv {

class OutputWriterTsv final : public ReformatWriter {
 public:
  static constexpr std::size_t kBufferSize = 8 * 1024 * 1024;

  static std::expected<OutputWriterTsv, OutputError> create(const WriterSettings& settings);

  OutputWriterTsv(OutputWriterTsv&& other) noexcept;
  OutputWriterTsv& operator=(OutputWriterTsv&&) = delete;
  // Writes out what is still buffered when the output was committed (a failure then goes
  // unreported); an output never committed is removed instead.
  ~OutputWriterTsv() override;

  // Every check of the record happens before anything of it is buffered.
  std::expected<void, OutputError> write_record(OutputData record) override;
  std::expected<void, OutputError> flush() override;
  // The same as flush, as the file's last write (AtomicOutputFile::write_last): the writer
  // stays usable.
  std::expected<void, OutputError> finalize() override;

  // The header line (with its line feed); none for the nested shape, which has no text form.
  static std::optional<std::string> header_line(const config::ReformatStrategy& strategy, config::OutputShape shape,
                                 std::uint64_t length);

 private:
  OutputWriterTsv(helper::atomic_output::AtomicOutputFile output, WriterSettings settings);
  // Writes the buffered text into the file. A failed write is a TsvOutput error that names the
  // output and the system's cause, whichever operation hit it; the bytes not written stay
  // buffered.
  std::expected<void, OutputError> write_out();
  // The same, as the file's last write.
  std::expected<void, OutputError> write_out_last();
  // Drops what reached the file (`done` bytes) from the buffer; the error of `err` unless 0.
  std::expected<void, OutputError> written_out(std::size_t done, int err);

  WriterSettings settings_;
  std::string buffer_;
};

}  // namespace reformat::execute::output::output_tsv

namespace reformat {
using execute::output::output_tsv::OutputWriterTsv;
}
