#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "columnar/parquet_reader.hpp"
#include "parquet_reader/row_group_reader.hpp"
#include "parquet_reader/task_pool.hpp"

namespace columnar::parquet {

namespace {

using Batch = std::expected<std::optional<RecordBatch>, ColumnarError>;

// A column's values, its byte-array offsets and its outermost list offsets.
constexpr std::size_t kLargeBuffersPerColumn = 3;

}  // namespace

struct ParquetChunkReader::Reading {
  // One call of next(): its result and the rows it concerned.
  struct Outcome {
    Batch batch = std::optional<RecordBatch>{};
    Rows rows;
  };

  Reading(std::shared_ptr<const ParquetReader> file, std::size_t size, std::optional<std::vector<std::size_t>> cols,
          std::size_t threads)
      : reader(std::move(file)),
        chunk_size(std::clamp<std::size_t>(size, 1, static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()))),
        columns(std::move(cols)) {
    if (threads > 0) pool = std::make_unique<reader::TaskPool>(threads);
    // Room for the large buffers of two batches: those of the batch let go of, until the next
    // batch takes them.
    const std::size_t batch_columns = columns ? columns->size() : reader->schema()->num_fields();
    recycler = std::make_shared<BufferRecycler>(2 * kLargeBuffersPerColumn * std::max<std::size_t>(batch_columns, 1));
  }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
  ~Reading() {
    // The read running ahead ends before what it uses; the row group gives up its pages
    // before the pool's threads are stopped.
    settle_ahead();
    group.reset();
  }

  Outcome read_next();
  Batch read_unguarded();
  // Reads the next batch on a helper thread, unless the end is reached.
  void start_ahead();
  void settle_ahead() noexcept;
  [[nodiscard]] Outcome take_ahead();

  std::shared_ptr<const ParquetReader> reader;
  std::size_t chunk_size;
  std::optional<std::vector<std::size_t>> columns;
  // Declared before the row group, whose buffers it outlives by its own reference counting.
  std::shared_ptr<BufferRecycler> recycler;
  std::size_t next_row_group = 0;
  Rows rows;
  // Declared after what its jobs use and before the row group whose pages it decodes.
  std::unique_ptr<reader::TaskPool> pool;
  std::unique_ptr<reader::RowGroupReader> group;
  std::size_t group_index = 0;
  // The batch being read ahead, and where its outcome goes.
  std::shared_ptr<reader::SharedJob> ahead;
  Outcome ahead_outcome;
};

ParquetChunkReader::ParquetChunkReader(std::shared_ptr<const ParquetReader> reader, std::size_t chunk_size,
                                       std::optional<std::vector<std::size_t>> columns,
                                       std::size_t read_ahead_threads)
    : reader_(reader),
      reading_(std::make_unique<Reading>(std::move(reader), chunk_size, std::move(columns), read_ahead_threads)) {}

ParquetChunkReader::ParquetChunkReader(ParquetChunkReader&&) noexcept = default;
ParquetChunkReader& ParquetChunkReader::operator=(ParquetChunkReader&&) noexcept = default;
ParquetChunkReader::~ParquetChunkReader() = default;

Batch ParquetChunkReader::next() {
  Reading& r = *reading_;
  Reading::Outcome outcome = r.ahead ? r.take_ahead() : r.read_next();
  last_rows_ = outcome.rows;
  // A batch in hand means more may follow: the next one is read while the caller works.
  if (outcome.batch && *outcome.batch) r.start_ahead();
  return std::move(outcome.batch);
}

void ParquetChunkReader::Reading::start_ahead() {
  if (!pool || pool->size() == 0 || (!group && next_row_group >= reader->num_row_groups())) return;
  ahead = std::make_shared<reader::SharedJob>([this] { ahead_outcome = read_next(); });
  pool->submit(ahead);
}

void ParquetChunkReader::Reading::settle_ahead() noexcept {
  if (!ahead) return;
  ahead->give_up();
  try {
    ahead->wait();
  } catch (...) {  // read_next() reports its failures in its outcome
  }
  ahead.reset();
}

ParquetChunkReader::Reading::Outcome ParquetChunkReader::Reading::take_ahead() {
  // A read no helper has started yet runs here.
  ahead->wait();
  ahead.reset();
  return std::move(ahead_outcome);
}

ParquetChunkReader::Reading::Outcome ParquetChunkReader::Reading::read_next() {
  // Run-length encoded data can claim far more values than memory holds: such a row group is
  // an error, not the end of the process.
  try {
    Batch batch = read_unguarded();
    return Outcome{std::move(batch), rows};
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  const std::size_t failed = group ? group_index : next_row_group - 1;
  rows = {failed, group ? group->delivered() : 0, group ? group->rows_left() : 0};
  group.reset();
  return Outcome{std::unexpected(ColumnarError::capacity("row group " + std::to_string(failed) +
                                                         " needs more memory than is available")),
                 rows};
}

Batch ParquetChunkReader::Reading::read_unguarded() {
  while (!group) {
    if (next_row_group >= reader->num_row_groups()) {
      rows = {next_row_group, 0, 0};
      return std::optional<RecordBatch>{};
    }
    group_index = next_row_group++;
    const std::int64_t group_rows = reader->metadata().row_groups[group_index].num_rows;
    rows = {group_index, 0, group_rows};
    const std::optional<std::span<const std::size_t>> projection =
        columns ? std::optional<std::span<const std::size_t>>(*columns) : std::nullopt;
    // Every column reads ahead as many pages as there are threads to decode them, and one more.
    const reader::BatchReading reading{pool.get(), pool ? pool->size() + 1 : 0,
                                       static_cast<std::int64_t>(chunk_size), recycler};
    auto opened = reader->open_row_group(group_index, projection, reading);
    if (!opened) return std::unexpected(opened.error());
    group = std::make_unique<reader::RowGroupReader>(std::move(*opened));
    if (group_rows == 0) {
      // No batch, but the columns must hold no rows either.
      auto empty = group->read(0);
      group.reset();
      if (!empty) return std::unexpected(empty.error());
    }
  }
  const std::int64_t first = group->delivered();
  const std::int64_t length = std::min<std::int64_t>(group->rows_left(), static_cast<std::int64_t>(chunk_size));
  auto batch = group->read(length);
  if (!batch) {
    rows = {group_index, first, group->rows() - first};
    group.reset();
    return std::unexpected(batch.error());
  }
  rows = {group_index, first, length};
  if (group->rows_left() == 0) group.reset();
  return std::optional<RecordBatch>(std::move(*batch));
}

}  // namespace columnar::parquet
