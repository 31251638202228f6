#pragma once
// The reformat output as a Parquet file: one row group per `output_batch_size` records,
// Plain encoding, Snappy pages, statistics, version-2 data pages and the Arrow schema stored
// under "ARROW:schema".
#include <cstdint>
#include <expected>
#include <optional>

#include "columnar/parquet_writer.hpp"
#include "reformat/execute/output/arrow_buffer.hpp"
#include "reformat/execute/output/writer.hpp"

namespace reformat {

class OutputWriterArrow final : public ReformatWriter {
 public:
  static std::expected<OutputWriterArrow, OutputError> create(const WriterSettings& settings);

  OutputWriterArrow(OutputWriterArrow&&) noexcept = default;
  OutputWriterArrow& operator=(OutputWriterArrow&&) = delete;
  ~OutputWriterArrow() override = default;

  std::expected<void, OutputError> write_record(OutputData record) override;
  // Writes the buffered records as one row group. When the row group cannot be written, its
  // records are lost: the writer is then failed and returns that error from every later call,
  // so the run cannot end as a success.
  std::expected<void, OutputError> flush() override;
  std::expected<void, OutputError> finalize() override;

  static columnar::parquet::WriterOptions write_options();

 private:
  OutputWriterArrow(helper::atomic_output::AtomicOutputFile output, columnar::parquet::ParquetWriter writer,
                    columnar::SchemaPtr schema, WriterSettings settings);

  std::optional<columnar::parquet::ParquetWriter> writer_;  // absent once finalised
  columnar::SchemaPtr schema_;
  std::size_t encodings_count_;  // one (Plain) per schema field
  WriterSettings settings_;
  ArrowBuffer buffer_;
  std::uint64_t count_ = 0;  // records in the buffer
  std::optional<OutputError> failure_;
};

}  // namespace reformat
