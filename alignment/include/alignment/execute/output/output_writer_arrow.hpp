#pragma once
// The align output as a Parquet file: one row group per `batch_size` records, Plain
// encoding, Snappy pages, statistics, data pages of version 2 and the Arrow schema stored
// under "ARROW:schema".
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "alignment/execute/output/arrow_buffer.hpp"
#include "alignment/execute/output/writer.hpp"
#include "columnar/parquet_writer.hpp"

namespace alignment {

class OutputWriterArrow final : public AlignmentWriter {
 public:
  static std::expected<OutputWriterArrow, OutputError> create(const helper::path_resolution::OutputPath& path,
                                                              bool force_overwrite, std::uint64_t batch_size,
                                                              execute::OutputConfig config);

  OutputWriterArrow(OutputWriterArrow&&) noexcept = default;
  OutputWriterArrow& operator=(OutputWriterArrow&&) = delete;
  ~OutputWriterArrow() override = default;

  // A record whose values would pass a column's 32-bit offset limit in the current batch
  // first sends the batch to the file, so that it starts a fresh one.
  std::expected<void, OutputError> write_record(OutputData record) override;
  // Writes the buffered records as one row group. When that fails, the writer is failed.
  std::expected<void, OutputError> flush() override;
  std::expected<void, OutputError> finalize() override;

  // The write options every align Parquet file uses.
  static columnar::parquet::WriterOptions write_options();

 private:
  OutputWriterArrow(helper::atomic_output::AtomicOutputFile output, columnar::parquet::ParquetWriter writer,
                    columnar::SchemaPtr schema, std::uint64_t batch_size, execute::OutputConfig config);

  std::optional<columnar::parquet::ParquetWriter> writer_;  // absent once finalised
  columnar::SchemaPtr schema_;
  std::size_t encodings_count_;  // one (Plain) per schema field
  ArrowBuffer buffer_;
  std::uint64_t batch_size_;
  std::uint64_t count_ = 0;
  execute::OutputConfig config_;
  std::optional<OutputError> failure_;
};

}  // namespace alignment
