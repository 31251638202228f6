#include "columnar/parquet_reader.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "parquet_reader/row_group_reader.hpp"
#include "parquet_reader/task_pool.hpp"

namespace columnar::parquet {

ParquetChunkReader::ParquetChunkReader(std::shared_ptr<const ParquetReader> reader, std::size_t chunk_size,
                                       std::optional<std::vector<std::size_t>> columns,
                                       std::size_t read_ahead_threads)
    : reader_(std::move(reader)),
      chunk_size_(std::clamp<std::size_t>(chunk_size, 1, static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()))),
      columns_(std::move(columns)) {
  if (read_ahead_threads > 0) pool_ = std::make_unique<reader::TaskPool>(read_ahead_threads);
}

ParquetChunkReader::ParquetChunkReader(ParquetChunkReader&&) noexcept = default;
ParquetChunkReader& ParquetChunkReader::operator=(ParquetChunkReader&&) noexcept = default;
ParquetChunkReader::~ParquetChunkReader() {
  group_.reset();  // gives up its pages before the pool's threads are stopped
}

std::expected<std::optional<RecordBatch>, ColumnarError> ParquetChunkReader::next() {
  // Run-length encoded data can claim far more values than memory holds: such a row group is
  // an error, not the end of the process.
  try {
    return next_unguarded();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  const std::size_t failed = group_ ? group_index_ : next_row_group_ - 1;
  last_rows_ = {failed, group_ ? group_->delivered() : 0, group_ ? group_->rows_left() : 0};
  group_.reset();
  return std::unexpected(ColumnarError::capacity("row group " + std::to_string(failed) +
                                                 " needs more memory than is available"));
}

std::expected<std::optional<RecordBatch>, ColumnarError> ParquetChunkReader::next_unguarded() {
  while (!group_) {
    if (next_row_group_ >= reader_->num_row_groups()) {
      last_rows_ = {next_row_group_, 0, 0};
      return std::optional<RecordBatch>{};
    }
    group_index_ = next_row_group_++;
    const std::int64_t rows = reader_->metadata().row_groups[group_index_].num_rows;
    last_rows_ = {group_index_, 0, rows};
    const std::optional<std::span<const std::size_t>> projection =
        columns_ ? std::optional<std::span<const std::size_t>>(*columns_) : std::nullopt;
    // Every column reads ahead as many pages as there are threads to decode them, and one more.
    const std::size_t ahead = pool_ ? pool_->size() + 1 : 0;
    auto group = reader_->open_row_group(group_index_, projection, pool_.get(), ahead);
    if (!group) return std::unexpected(group.error());
    group_ = std::make_unique<reader::RowGroupReader>(std::move(*group));
    if (rows == 0) {
      // No batch, but the columns must hold no rows either.
      auto empty = group_->read(0);
      group_.reset();
      if (!empty) return std::unexpected(empty.error());
    }
  }
  const std::int64_t first = group_->delivered();
  const std::int64_t length = std::min<std::int64_t>(group_->rows_left(), static_cast<std::int64_t>(chunk_size_));
  auto batch = group_->read(length);
  if (!batch) {
    last_rows_ = {group_index_, first, group_->rows() - first};
    group_.reset();
    return std::unexpected(batch.error());
  }
  last_rows_ = {group_index_, first, length};
  if (group_->rows_left() == 0) group_.reset();
  return std::optional<RecordBatch>(std::move(*batch));
}

}  // namespace columnar::parquet
