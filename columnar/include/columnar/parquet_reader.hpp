#pragma once
// Reads Parquet files into record batches, one row group at a time.
//
// open() checks the magic at both ends and the footer length against the file, decodes the
// file metadata and derives the Arrow schema: the stored "ARROW:schema" entry (Base64 of an
// IPC Schema message, framed or not) when it is present and agrees with the Parquet schema,
// otherwise a schema inferred from the Parquet schema (physical types with their logical or
// converted annotations; lists in the three-level form and the legacy two-level forms). Column
// names and types are known after open(), before any data is read.
//
// read_row_group() reads the column chunks of one row group (all columns, or a projection of
// top-level fields), decoding data pages (v1 and v2) and dictionary pages with the PLAIN,
// dictionary, RLE, DELTA_BINARY_PACKED, DELTA_LENGTH_BYTE_ARRAY, DELTA_BYTE_ARRAY and
// BYTE_STREAM_SPLIT encodings, compressed with Snappy, ZSTD, LZ4 (raw or Hadoop-framed) or not
// at all. Nested lists are rebuilt from the repetition and definition levels, walked run by run.
// ParquetChunkReader reads a row group incrementally instead, page by page.
//
// Everything taken from the file is checked before use: lengths, counts, offsets and page
// sizes against the bytes available (before allocating), decompressed sizes against the page
// header, levels against their maximum, dictionary indices against the dictionary, value
// counts against the page and the row group. A damaged file gives an error, never a crash.
// Memory: the footer plus the row group being read (read_row_group), or one chunk of rows plus
// the pages in use (ParquetChunkReader: one page per column, more when pages are read ahead).
//
// A reader is immutable after open(): several threads may read row groups at once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "columnar/byte_source.hpp"
#include "columnar/error.hpp"
#include "columnar/parquet_metadata.hpp"
#include "columnar/record_batch.hpp"
#include "columnar/schema.hpp"

namespace columnar::parquet {

namespace reader {
class RowGroupReader;
struct BatchReading;
}  // namespace reader

class ParquetChunkReader;

class ParquetReader {
 public:
  // Opens the file at `path` (errors of kind Io when it cannot be opened).
  static std::expected<ParquetReader, ColumnarError> open(const std::filesystem::path& path);
  static std::expected<ParquetReader, ColumnarError> open(std::shared_ptr<const ByteSource> source);

  ParquetReader(ParquetReader&&) noexcept;
  ParquetReader& operator=(ParquetReader&&) noexcept;
  ~ParquetReader();

  // The Arrow schema of the file (one field per top-level Parquet column), with the footer's
  // key-value entries as schema metadata.
  [[nodiscard]] const SchemaPtr& schema() const noexcept;
  [[nodiscard]] const FileMetaData& metadata() const noexcept;
  [[nodiscard]] std::size_t num_row_groups() const noexcept;
  [[nodiscard]] std::int64_t num_rows() const noexcept;
  // Rows of row group i (an error of kind OutOfRange for a row group that does not exist).
  [[nodiscard]] std::expected<std::int64_t, ColumnarError> row_group_num_rows(std::size_t i) const;

  // Reads row group i. `columns` lists indices of top-level schema fields, in the order wanted
  // in the batch (the batch's schema is the projected one); no projection reads every field.
  [[nodiscard]] std::expected<RecordBatch, ColumnarError> read_row_group(
      std::size_t i, std::optional<std::span<const std::size_t>> columns = std::nullopt) const;

  struct State;

 private:
  friend class ParquetChunkReader;

  explicit ParquetReader(std::unique_ptr<State> state);
  // The selected columns of row group i, ready to be read as `reading` says.
  [[nodiscard]] std::expected<reader::RowGroupReader, ColumnarError> open_row_group(
      std::size_t i, std::optional<std::span<const std::size_t>> columns, const reader::BatchReading& reading) const;
  std::unique_ptr<State> state_;
};

// Delivers a file's rows as batches of at most `chunk_size` rows, row group by row group in
// file order; a batch never spans two row groups and row groups of no rows give no batch. A row
// group is read incrementally: each column's pages are decompressed and decoded as its rows are
// reached, so memory holds one batch plus the pages in use, whatever the row group's size.
// With `read_ahead_threads`, helper threads of the reader ("parquet-read-<i>") read and decode
// the next pages of every column (up to a batch's share of it), build the columns of a batch
// side by side, and read the next batch while the caller works on the one it was given: memory
// then holds two batches. The large buffers of the batches let go of are reused by the next.
// When a row group fails to read, next() returns the error once and moves on to the next row
// group (the rest of the failed one is given up), so an iteration always ends.
class ParquetChunkReader {
 public:
  // `chunk_size` 0 is taken as 1 (and sizes past the int64 range as whole row groups).
  // `columns` as in ParquetReader::read_row_group.
  ParquetChunkReader(std::shared_ptr<const ParquetReader> reader, std::size_t chunk_size,
                     std::optional<std::vector<std::size_t>> columns = std::nullopt,
                     std::size_t read_ahead_threads = 0);
  ParquetChunkReader(ParquetChunkReader&&) noexcept;
  ParquetChunkReader& operator=(ParquetChunkReader&&) noexcept;
  ~ParquetChunkReader();

  // The next batch, std::nullopt at the end, or the error of a row group that failed.
  [[nodiscard]] std::expected<std::optional<RecordBatch>, ColumnarError> next();

  // The rows the last call of next() concerned: those of the batch it returned or, when it
  // failed, those of the failed row group that had not been delivered (and never will be).
  struct Rows {
    std::size_t row_group = 0;
    std::int64_t first = 0;  // index of the first of them in the row group
    std::int64_t count = 0;
  };
  [[nodiscard]] const Rows& last_rows() const noexcept { return last_rows_; }

  [[nodiscard]] const std::shared_ptr<const ParquetReader>& reader() const noexcept { return reader_; }

 private:
  // What reading needs, kept on the heap: a read running ahead on a helper thread uses it
  // while the chunk reader itself may be moved.
  struct Reading;

  std::shared_ptr<const ParquetReader> reader_;
  Rows last_rows_;
  std::unique_ptr<Reading> reading_;
};

}  // namespace columnar::parquet
