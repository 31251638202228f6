/*
 * Walks an alignment file row by row, loading it in chunks. ChunkCursor opens the file, chooses
 * the columns, loads the first chunk and hands out row indexes, moving to the next chunk once the
 * current one is used up. RowIterator turns each index into a finished row, while RawRowIterator
 * hands out raw rows or shared references to them. An index belongs to the chunk current at that
 * moment, so it must be used before the cursor advances again. Read errors arrive as items, and
 * iteration may continue after them.
 */
#include "reformat/core/alignment_loader/row_iterator.hpp"

#include <algorithm>

namespace reformat::core::alignment_loader {

namespace detail {

namespace {

using Error = error::RowIteratorError;

// The chunk's arrays at their schema positions; columns not read stay null.
std::vector<columnar::ArrayDataPtr> place_columns(const columnar::RecordBatch& batch,
                                                  const std::vector<std::size_t>& projection, std::size_t n_fields) {
  std::vector<columnar::ArrayDataPtr> columns(n_fields);
  for (std::size_t i = 0; i < projection.size() && i < batch.num_columns(); ++i) {
    // Column i of the batch is the i-th projected one: with a projection of 0, 3 and 7, batch
    // column 1 lands in slot 3. The schema positions in ColumnIndex can then be used unchanged.
    columns[projection[i]] = batch.column(i);
  }
  return columns;
}

}  // namespace

// Loads the first chunk before returning, so a failure there, or a file that yields no chunk, is
// reported when opening and not by the first row.
std::expected<ChunkCursor, Error> ChunkCursor::open(const std::filesystem::path& path, std::uint64_t input_chunk_size,
                                                    std::span<const execute::config::ColumnKind> columns_of_interest,
                                                    std::size_t read_ahead_threads) {
  // Open failures of the file itself are IO errors; the rest belongs to the Parquet layer.
  auto reader = columnar::parquet::ParquetReader::open(path);
  if (!reader) {
    if (reader.error().kind == columnar::ColumnarError::Kind::Io) {
      return std::unexpected(Error::io(reader.error().detail));
    }
    return std::unexpected(Error::arrow(reader.error().message()));
  }
  auto shared = std::make_shared<const columnar::parquet::ParquetReader>(std::move(*reader));
  const columnar::Schema& schema = *shared->schema();

  auto index = ColumnIndex::from_schema(schema, columns_of_interest);
  if (!index) return std::unexpected(Error::column_index(index.error()));

  // Only the columns the run reads are decoded.
  std::vector<std::size_t> projection;
  for (const auto& pos : {std::optional<std::uint64_t>(index->read_id), std::optional<std::uint64_t>(index->alignment),
                          index->sequence, index->ref_name, index->ref_start, index->signal,
                          index->is_reverse}) {
    if (pos) projection.push_back(static_cast<std::size_t>(*pos));
  }
  std::ranges::sort(projection);
  // `unique` drops only neighbouring repeats and therefore needs the sort. place_columns relies on
  // the batch's columns coming in the order of this list.
  projection.erase(std::unique(projection.begin(), projection.end()), projection.end());

  // A chunk size of 0 would ask for chunks without rows, so it is raised to 1.
  const std::size_t chunk_size = input_chunk_size == 0 ? 1 : static_cast<std::size_t>(input_chunk_size);
  auto chunk_reader =
      std::make_unique<columnar::parquet::ParquetChunkReader>(shared, chunk_size, projection, read_ahead_threads);
  ChunkCursor cursor(std::move(chunk_reader), *index, std::move(projection), schema.num_fields());

  auto first = cursor.read_chunk();
  if (!first) return std::unexpected(Error::no_chunk());
  if (!*first) return std::unexpected(first->error());
  cursor.chunk_ = std::make_shared<AlignmentChunkView>(std::move(**first));
  cursor.next_row_ = 0;
  return cursor;
}

// Has three outcomes: nothing at the end of the file, an error that names the rows lost with it,
// or a checked chunk.
std::optional<std::expected<AlignmentChunkView, Error>> ChunkCursor::read_chunk() {
  auto batch = reader_->next();
  // Must follow `next`, as it describes the rows of the read just made, including one that failed.
  const auto& rows = reader_->last_rows();
  const Error::LostRows lost{rows.row_group, static_cast<std::uint64_t>(rows.count)};
  if (!batch) {
    return std::expected<AlignmentChunkView, Error>(
        std::unexpected(Error::arrow(batch.error().message()).with_lost_rows(lost)));
  }
  if (!*batch) return std::nullopt;
  // The rows' lists stay in the batch's arrays until each row is taken.
  auto chunk = AlignmentChunkView::from_chunk(place_columns(**batch, projection_, n_fields_), index_);
  // The batch was decoded but did not pass the checks. Since from_chunk gives no partial result,
  // all its rows are reported as lost.
  if (!chunk) {
    return std::expected<AlignmentChunkView, Error>(
        std::unexpected(Error::alignment_chunk(chunk.error()).with_lost_rows(lost)));
  }
  return std::expected<AlignmentChunkView, Error>(std::move(*chunk));
}

// For a chunk of 2 rows the calls yield 0 and 1, and the third reads the next chunk. Once the end
// is reached, `done_` keeps later calls from asking the reader again.
std::optional<std::expected<std::size_t, Error>> ChunkCursor::advance() {
  if (done_) return std::nullopt;
  if (next_row_ >= chunk_->size()) {
    // Every row of the chunk has been handed out: it goes before the next one is read, so that
    // the reader holds one chunk at a time (rows still being processed keep theirs alive).
    if (chunk_->size() != 0) chunk_ = std::make_shared<AlignmentChunkView>();
    // The chunk reader moves past a row group that fails, so this always ends.
    auto next = read_chunk();
    if (!next) {
      done_ = true;
      chunk_ = std::make_shared<AlignmentChunkView>();
      next_row_ = 0;
      return std::nullopt;
    }
    // `next_row_` keeps its old value, which is not below the size of the emptied chunk, so the
    // next call goes on to read the following chunk.
    if (!*next) return std::expected<std::size_t, Error>(std::unexpected(next->error()));
    chunk_ = std::make_shared<AlignmentChunkView>(std::move(**next));
    next_row_ = 0;
    // A chunk without rows (not delivered by the chunk reader) is simply passed over.
    if (chunk_->size() == 0) return advance();
  }
  return std::expected<std::size_t, Error>(next_row_++);
}

}  // namespace detail

std::expected<RowIterator, error::RowIteratorError> RowIterator::create(
    const std::filesystem::path& path, std::uint64_t input_chunk_size,
    std::span<const execute::config::ColumnKind> columns_of_interest, std::optional<pod5::Pod5Dataset> dataset,
    bool rna, bool normalize_signal) {
  auto cursor = detail::ChunkCursor::open(path, input_chunk_size, columns_of_interest);
  if (!cursor) return std::unexpected(cursor.error());
  return RowIterator(std::move(*cursor), std::move(dataset), rna, normalize_signal);
}

std::optional<std::expected<Row, error::RowIteratorError>> RowIterator::next() {
  auto at = cursor_.advance();
  if (!at) return std::nullopt;
  if (!*at) return std::expected<Row, error::RowIteratorError>(std::unexpected(at->error()));
  // Each row is visited once: its values are copied out of the chunk's arrays as it is taken.
  auto raw = cursor_.chunk().take_raw_row(**at);
  if (!raw) {
    return std::expected<Row, error::RowIteratorError>(
        std::unexpected(error::RowIteratorError::alignment_chunk(raw.error())));
  }
  // The iterator owns the dataset, so the pointer stays valid for the call; it is null when none
  // was given.
  auto row = AlignmentChunk::build_row(std::move(*raw), dataset_ ? &*dataset_ : nullptr, rna_, normalize_signal_);
  if (!row) {
    return std::expected<Row, error::RowIteratorError>(
        std::unexpected(error::RowIteratorError::alignment_chunk(row.error())));
  }
  return std::expected<Row, error::RowIteratorError>(std::move(*row));
}

std::expected<RawRowIterator, error::RawRowIteratorError> RawRowIterator::create(
    const std::filesystem::path& path, std::uint64_t input_chunk_size,
    std::span<const execute::config::ColumnKind> columns_of_interest, std::size_t read_ahead_threads) {
  auto cursor = detail::ChunkCursor::open(path, input_chunk_size, columns_of_interest, read_ahead_threads);
  if (!cursor) return std::unexpected(cursor.error());
  return RawRowIterator(std::move(*cursor));
}

// Built on next_shared, with the values copied out at once, so the caller gets a row that does not
// keep its chunk alive.
std::optional<std::expected<RawRowData, error::RawRowIteratorError>> RawRowIterator::next() {
  auto row = next_shared();
  if (!row) return std::nullopt;
  if (!*row) return std::expected<RawRowData, error::RawRowIteratorError>(std::unexpected(row->error()));
  auto raw = std::move(**row).copy_out();
  if (!raw) {
    return std::expected<RawRowData, error::RawRowIteratorError>(
        std::unexpected(error::RawRowIteratorError::alignment_chunk(raw.error())));
  }
  return std::expected<RawRowData, error::RawRowIteratorError>(std::move(*raw));
}

// Copies no values: the row holds its chunk by shared ownership and stays readable after the
// cursor has moved on. This relies on the cursor replacing its chunk instead of changing it, so
// take_raw_row, which moves strings out, must not be used on a chunk shared this way.
std::optional<std::expected<SharedChunkRow, error::RawRowIteratorError>> RawRowIterator::next_shared() {
  auto at = cursor_.advance();
  if (!at) return std::nullopt;
  if (!*at) return std::expected<SharedChunkRow, error::RawRowIteratorError>(std::unexpected(at->error()));
  return std::expected<SharedChunkRow, error::RawRowIteratorError>(SharedChunkRow{cursor_.shared_chunk(), **at});
}

}  // namespace reformat::core::alignment_loader
