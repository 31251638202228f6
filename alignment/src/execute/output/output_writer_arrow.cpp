#include "alignment/execute/output/output_writer_arrow.hpp"

#include <cstdint>
#include <span>

namespace alignment {

columnar::parquet::WriterOptions OutputWriterArrow::write_options() {
  columnar::parquet::WriterOptions options;
  options.compression = columnar::parquet::Compression::Snappy;
  options.write_statistics = true;
  options.store_arrow_schema = true;
  return options;
}

std::expected<OutputWriterArrow, OutputError> OutputWriterArrow::create(const helper::path_resolution::OutputPath& path,
                                                                        bool force_overwrite,
                                                                        std::uint64_t batch_size,
                                                                        execute::OutputConfig config) {
  auto output = create_output_file(path, force_overwrite);
  if (!output) return std::unexpected(output.error());
  auto schema = output_schema(config);
  // The Parquet layer writes through a descriptor of its own on the same open file; its
  // messages name the output by the absolute path that the configuration keeps, not the
  // temporary file. Only the temporary file may be cut back after a failed row group.
  const auto placement = output->written_directly() ? columnar::parquet::OutputPlacement::InPlace
                                                    : columnar::parquet::OutputPlacement::OwnFile;
  auto file = columnar::parquet::OutputFile::duplicate(output->fd(), output->path(), placement);
  if (!file) return std::unexpected(OutputError::file_creation(file.error().detail));
  auto writer = columnar::parquet::ParquetWriter::create(std::move(*file), schema, write_options());
  if (!writer) return std::unexpected(OutputError::arrow_error(writer.error().message()));
  return OutputWriterArrow(std::move(*output), std::move(*writer), std::move(schema), batch_size, config);
}

OutputWriterArrow::OutputWriterArrow(helper::atomic_output::AtomicOutputFile output,
                                     columnar::parquet::ParquetWriter writer, columnar::SchemaPtr schema,
                                     std::uint64_t batch_size, execute::OutputConfig config)
    : AlignmentWriter(std::move(output)),
      writer_(std::move(writer)),
      schema_(std::move(schema)),
      encodings_count_(schema_->num_fields()),
      buffer_(ArrowBuffer::create(config)),
      batch_size_(batch_size == 0 ? 1 : batch_size),
      config_(config) {}

std::expected<void, OutputError> OutputWriterArrow::write_record(OutputData record) {
  if (!writer_) return std::unexpected(OutputError::already_finalized());
  if (failure_) return std::unexpected(*failure_);
  if (!record.matches(config_)) {
    return std::unexpected(OutputError::invalid_output_schema(invalid_schema_text(record, config_)));
  }
  if (count_ > 0 && !buffer_.has_room_for(record)) {
    if (auto flushed = flush(); !flushed) return flushed;
  }
  if (auto pushed = buffer_.push_data(record); !pushed) return pushed;
  ++count_;
  // A batch written here holds this record too, so nothing accepted is left unwritten.
  if (count_ >= batch_size_) return flush();
  ++unwritten_;
  return {};
}

std::expected<void, OutputError> OutputWriterArrow::flush() {
  if (!writer_) return std::unexpected(OutputError::already_finalized());
  if (failure_) return std::unexpected(*failure_);
  if (count_ == 0) return {};
  auto batch = buffer_.buffer_to_rowgroupiter(schema_, encodings_count_);
  if (!batch) {
    // The buffer keeps its rows only when the batch was refused before it was taken out.
    if (buffer_.length() == 0) {
      failure_ = batch.error();
      count_ = 0;
    }
    return std::unexpected(batch.error());
  }
  buffer_ = ArrowBuffer::create(config_);
  count_ = 0;
  if (auto written = writer_->write_batch(*batch); !written) {
    // The batch's records are gone: the writer must not go on as if they had been written.
    failure_ = OutputError::arrow_error(written.error().message());
    return std::unexpected(*failure_);
  }
  unwritten_ = 0;
  return {};
}

std::expected<void, OutputError> OutputWriterArrow::finalize() {
  if (auto flushed = flush(); !flushed) return flushed;
  auto writer = std::move(*writer_);
  writer_.reset();
  // The footer completes the file: a file written directly is complete once its reader can have
  // the footer's last byte.
  const auto last_write = [this](int fd, std::span<const std::uint8_t> bytes) {
    return output_.write_last(fd, bytes.data(), bytes.size());
  };
  if (auto closed = writer.close(last_write); !closed) {
    return std::unexpected(OutputError::arrow_error(closed.error().message()));
  }
  return {};
}

}  // namespace alignment
