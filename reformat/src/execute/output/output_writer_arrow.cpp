#include "reformat/execute/output/output_writer_arrow.hpp"

#include <cstdint>
#include <span>

namespace reformat {

columnar::parquet::WriterOptions OutputWriterArrow::write_options() {
  columnar::parquet::WriterOptions options;
  options.compression = columnar::parquet::Compression::Snappy;
  options.write_statistics = true;
  options.store_arrow_schema = true;
  return options;
}

std::expected<OutputWriterArrow, OutputError> OutputWriterArrow::create(const WriterSettings& settings) {
  auto output = create_output_file(settings.output_path, settings.force_overwrite);
  if (!output) return std::unexpected(output.error());
  auto schema = output_schema(settings.strategy, settings.output_shape, settings.all_equal_lengths,
                              settings.equal_length);
  // The Parquet layer writes through a descriptor of its own on the same open file; its
  // messages name the output by the absolute path that the configuration keeps, not the
  // temporary file. Only the temporary file may be cut back after a failed row group.
  const auto placement = output->written_directly() ? columnar::parquet::OutputPlacement::InPlace
                                                    : columnar::parquet::OutputPlacement::OwnFile;
  auto file = columnar::parquet::OutputFile::duplicate(output->fd(), output->path(), placement);
  if (!file) return std::unexpected(OutputError::io(file.error().detail));
  auto writer = columnar::parquet::ParquetWriter::create(std::move(*file), schema, write_options());
  if (!writer) return std::unexpected(OutputError::arrow(writer.error().message()));
  return OutputWriterArrow(std::move(*output), std::move(*writer), std::move(schema), settings);
}

OutputWriterArrow::OutputWriterArrow(helper::atomic_output::AtomicOutputFile output,
                                     columnar::parquet::ParquetWriter writer, columnar::SchemaPtr schema,
                                     WriterSettings settings)
    : ReformatWriter(std::move(output)),
      writer_(std::move(writer)),
      schema_(std::move(schema)),
      encodings_count_(schema_->num_fields()),
      settings_(std::move(settings)),
      buffer_(ArrowBuffer::create(settings_.strategy, settings_.output_shape, settings_.output_batch_size,
                                  settings_.all_equal_lengths, settings_.equal_length)) {
  if (settings_.output_batch_size == 0) settings_.output_batch_size = 1;
}

std::expected<void, OutputError> OutputWriterArrow::write_record(OutputData record) {
  if (!writer_) return std::unexpected(OutputError::already_finalized());
  if (failure_) return std::unexpected(*failure_);
  // A record whose values would pass a column's 32-bit offsets in this batch first sends the
  // batch to the file; otherwise every later record would be refused as well.
  if (count_ > 0 && !buffer_.has_room_for(record)) {
    if (auto flushed = flush(); !flushed) return flushed;
  }
  if (auto pushed = buffer_.push_data(std::move(record)); !pushed) {
    return std::unexpected(OutputError::arrow_buffer(pushed.error()));
  }
  ++count_;
  // A batch written here holds this record too, so nothing accepted is left unwritten.
  if (count_ >= settings_.output_batch_size) return flush();
  ++unwritten_;
  return {};
}

std::expected<void, OutputError> OutputWriterArrow::flush() {
  if (!writer_) return std::unexpected(OutputError::already_finalized());
  if (failure_) return std::unexpected(*failure_);
  if (count_ == 0) return {};
  auto batch = buffer_.buffer_to_rowgroupiter(schema_, encodings_count_);
  buffer_ = ArrowBuffer::create(settings_.strategy, settings_.output_shape, settings_.output_batch_size,
                                settings_.all_equal_lengths, settings_.equal_length);
  count_ = 0;
  if (!batch) {
    // The batch's records are gone with the emptied builders.
    failure_ = OutputError::arrow_buffer(batch.error());
    return std::unexpected(*failure_);
  }
  if (auto written = writer_->write_batch(*batch); !written) {
    failure_ = OutputError::arrow(written.error().message());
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
    return std::unexpected(OutputError::arrow(closed.error().message()));
  }
  return {};
}

}  // namespace reformat
