#pragma once
// Writes record batches to a Parquet file: "PAR1", one row group per non-empty batch, each
// column chunk made of version-2 data pages (levels in the RLE/bit-packed hybrid, PLAIN
// values, optionally Snappy-compressed), column statistics, and at close the footer with the
// schema mapped from Arrow, the key-value metadata (including "ARROW:schema") and the column
// orders.
//
// Supported Arrow types: bool, int8/16/32/64, uint8/16/32/64, float32/64, utf8, binary, and
// lists (32-bit offsets) of any of these, lists of lists included.
//
// Memory: the writer keeps one page of encoded data and the metadata of the row groups written
// so far; the batch being written belongs to the caller.
//
// Failures: a batch that does not fit the schema or the format's limits is refused before its
// row group is written, and the writer stays usable. A row group that fails half way (a page
// past the format's 2 GiB limit) is cut back out of the file, again leaving the writer usable.
// A file written in place (OutputPlacement::InPlace) is never cut or sought: a row group that
// fails half way after some of its bytes reached it leaves the writer failed, those bytes in
// the file. An I/O failure leaves the writer failed: every later call reports it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "columnar/error.hpp"
#include "columnar/record_batch.hpp"
#include "columnar/schema.hpp"

namespace columnar::parquet {

enum class Compression { Uncompressed, Snappy };

struct WriterOptions {
  Compression compression = Compression::Snappy;
  // Target of uncompressed value and level bytes per data page. Pages end on record
  // boundaries, so one large record can make a larger page.
  std::size_t page_size = 1 << 20;
  bool write_statistics = true;
  // Footer key-value entries, in this order, before "ARROW:schema".
  std::vector<std::pair<std::string, std::string>> key_value_metadata;
  // Store the Arrow schema (IPC Schema message, Base64) under "ARROW:schema".
  bool store_arrow_schema = true;
  std::string created_by = "quorvel version 0.3.1";
};

// Whether bytes that reached an output file may be taken back. The writer's own file (one it
// created, or a temporary file of the caller's) may be cut back. A file written in place (a
// descriptor shared with others, a pipe, a device) may not: it can start after what it held
// before the writer came, and a reader may have its bytes already.
enum class OutputPlacement : std::uint8_t { OwnFile, InPlace };

// An output file opened for writing (created or truncated, permission bits 0666 before the
// process's file-creation mask). Closed when destroyed.
class OutputFile {
 public:
  // Errors are of kind Io; their detail is the operating system's text.
  static std::expected<OutputFile, ColumnarError> create(const std::filesystem::path& path);
  // A descriptor of its own on the file another descriptor already has open (named `path` in
  // messages): no second opening by name.
  static std::expected<OutputFile, ColumnarError> duplicate(int fd, const std::filesystem::path& path,
                                                            OutputPlacement placement = OutputPlacement::OwnFile);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  [[nodiscard]] int fd() const noexcept { return fd_; }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] OutputPlacement placement() const noexcept { return placement_; }
  // Closes now and reports a failure of close().
  std::expected<void, ColumnarError> close();

 private:
  OutputFile(int fd, std::filesystem::path path, OutputPlacement placement)
      : fd_(fd), path_(std::move(path)), placement_(placement) {}
  int fd_ = -1;
  std::filesystem::path path_;
  OutputPlacement placement_ = OutputPlacement::OwnFile;
};

// Writes the last bytes of a file to its descriptor: 0, or the system's error number.
using LastWrite = std::function<int(int fd, std::span<const std::uint8_t> bytes)>;

class ParquetWriter {
 public:
  // Creates (or truncates) the file at `path` and writes the leading magic.
  static std::expected<ParquetWriter, ColumnarError> open(const std::filesystem::path& path, SchemaPtr schema,
                                                          WriterOptions options = {});
  // Writes into a file the caller opened (the writer owns it from now on).
  static std::expected<ParquetWriter, ColumnarError> create(OutputFile file, SchemaPtr schema,
                                                            WriterOptions options = {});

  ParquetWriter(ParquetWriter&&) noexcept;
  ParquetWriter& operator=(ParquetWriter&&) noexcept;
  // A writer destroyed without close() leaves the file without its footer.
  ~ParquetWriter();

  // Writes the batch as one row group; a batch of no rows writes nothing.
  std::expected<void, ColumnarError> write_batch(const RecordBatch& batch);
  // Writes the footer and closes the file. Later calls of any kind fail. The write that
  // completes the file (the footer, after what is still buffered) is made by `last_write` when
  // one is given.
  std::expected<void, ColumnarError> close(const LastWrite& last_write = {});

  [[nodiscard]] bool is_closed() const noexcept;
  [[nodiscard]] std::int64_t num_row_groups() const noexcept;
  [[nodiscard]] std::int64_t num_rows() const noexcept;
  [[nodiscard]] const SchemaPtr& schema() const noexcept;

  struct State;

 private:
  explicit ParquetWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace columnar::parquet
