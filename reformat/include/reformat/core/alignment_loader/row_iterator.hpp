#pragma once
// Readers of the align output, one record per row, chunk by chunk. A chunk that cannot be
// converted and a row that cannot be built are each reported once and skipped; the
// iteration goes on with what follows.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "columnar/parquet_reader.hpp"
#include "pod5_reader_api/dataset.hpp"
#include "reformat/core/alignment_loader/alignment_chunk.hpp"
#include "reformat/core/alignment_loader/column_index.hpp"
#include "reformat/core/alignment_loader/raw_row_data.hpp"
#include "reformat/core/records.hpp"
#include "reformat/error/core/loader_error.hpp"
#include "reformat/execute/settings.hpp"

namespace reformat::core::alignment_loader {

namespace detail {

// The chunk machinery shared by both readers.
class ChunkCursor {
 public:
  // `read_ahead_threads`: helper threads of the Parquet reader that decode the next pages
  // while the rows of the current chunk are used (0: everything on the calling thread).
  static std::expected<ChunkCursor, error::RowIteratorError> open(
      const std::filesystem::path& path, std::uint64_t input_chunk_size,
      std::span<const execute::config::ColumnKind> columns_of_interest, std::size_t read_ahead_threads = 0);

  // Moves to the next row. Nothing at the end; an error when the next chunk could not be
  // read or converted (its rows are skipped, and the error counts them: lost_rows()).
  // Otherwise the row's index in chunk().
  std::optional<std::expected<std::size_t, error::RowIteratorError>> advance();

  const AlignmentChunkView& chunk() const { return *chunk_; }
  AlignmentChunkView& chunk() { return *chunk_; }
  // The current chunk, shared: rows of it may then only be copied out, not taken.
  std::shared_ptr<const AlignmentChunkView> shared_chunk() const { return chunk_; }
  const ColumnIndex& index() const { return index_; }

 private:
  ChunkCursor(std::unique_ptr<columnar::parquet::ParquetChunkReader> reader, ColumnIndex index,
              std::vector<std::size_t> projection, std::size_t n_fields)
      : reader_(std::move(reader)), index_(index), projection_(std::move(projection)), n_fields_(n_fields) {}

  // The next converted chunk; nothing at the end.
  std::optional<std::expected<AlignmentChunkView, error::RowIteratorError>> read_chunk();

  std::unique_ptr<columnar::parquet::ParquetChunkReader> reader_;
  ColumnIndex index_;
  std::vector<std::size_t> projection_;  // schema positions read, ascending
  std::size_t n_fields_ = 0;
  std::shared_ptr<AlignmentChunkView> chunk_ = std::make_shared<AlignmentChunkView>();
  std::size_t next_row_ = 0;
  bool done_ = false;
};

}  // namespace detail

// The single-threaded reader: finished rows, the signal fetched from POD5 when needed.
class RowIterator {
 public:
  static std::expected<RowIterator, error::RowIteratorError> create(
      const std::filesystem::path& path, std::uint64_t input_chunk_size,
      std::span<const execute::config::ColumnKind> columns_of_interest, std::optional<pod5::Pod5Dataset> dataset, bool rna,
      bool normalize_signal);

  // The next row or the error of a chunk or a row; nothing at the end.
  std::optional<std::expected<core::Row, error::RowIteratorError>> next();

 private:
  RowIterator(detail::ChunkCursor cursor, std::optional<pod5::Pod5Dataset> dataset, bool rna, bool normalize_signal)
      : cursor_(std::move(cursor)), dataset_(std::move(dataset)), rna_(rna), normalize_signal_(normalize_signal) {}

  detail::ChunkCursor cursor_;
  std::optional<pod5::Pod5Dataset> dataset_;
  bool rna_;
  bool normalize_signal_;
};

// The multi-threaded producer's reader: rows exactly as stored.
class RawRowIterator {
 public:
  // `read_ahead_threads` as in detail::ChunkCursor::open.
  static std::expected<RawRowIterator, error::RawRowIteratorError> create(
      const std::filesystem::path& path, std::uint64_t input_chunk_size,
      std::span<const execute::config::ColumnKind> columns_of_interest, std::size_t read_ahead_threads = 0);

  std::optional<std::expected<RawRowData, error::RawRowIteratorError>> next();

  // The next row left in its chunk, for another thread to copy out (SharedChunkRow::copy_out
  // fails as next() would).
  std::optional<std::expected<SharedChunkRow, error::RawRowIteratorError>> next_shared();

 private:
  explicit RawRowIterator(detail::ChunkCursor cursor) : cursor_(std::move(cursor)) {}
  detail::ChunkCursor cursor_;
};

}  // namespace reformat::core::alignment_loader
