#include "columnar/parquet_reader.hpp"

#include <algorithm>
#include <limits>

namespace columnar::parquet {

ParquetChunkReader::ParquetChunkReader(std::shared_ptr<const ParquetReader> reader, std::size_t chunk_size,
                                       std::optional<std::vector<std::size_t>> columns)
    : reader_(std::move(reader)),
      chunk_size_(std::clamp<std::size_t>(chunk_size, 1, static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()))),
      columns_(std::move(columns)) {}

std::expected<std::optional<RecordBatch>, ColumnarError> ParquetChunkReader::next() {
  while (!current_ || position_ >= current_->num_rows()) {
    current_.reset();
    position_ = 0;
    if (next_row_group_ >= reader_->num_row_groups()) return std::optional<RecordBatch>{};
    const std::size_t group = next_row_group_++;
    auto batch = columns_ ? reader_->read_row_group(group, std::span<const std::size_t>(*columns_))
                          : reader_->read_row_group(group);
    if (!batch) return std::unexpected(batch.error());
    current_ = std::move(*batch);
  }
  const std::int64_t remaining = current_->num_rows() - position_;
  const std::int64_t length = std::min<std::int64_t>(remaining, static_cast<std::int64_t>(chunk_size_));
  auto chunk = current_->slice(position_, length);
  if (!chunk) return std::unexpected(chunk.error());
  position_ += length;
  if (position_ >= current_->num_rows()) current_.reset();
  return std::optional<RecordBatch>(std::move(*chunk));
}

}  // namespace columnar::parquet
