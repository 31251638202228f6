#pragma once
// One embedded Arrow IPC file of a POD5 container, read through a bounded view of the file.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "columnar/byte_source.hpp"
#include "columnar/ipc_reader.hpp"
#include "columnar/record_batch.hpp"

namespace pod5::core::feather_reader {

// The byte range [start, start + length) of a file, seen as a source of its own. Reads are
// positional, so any number of views of one file never disturb each other; a read that would
// leave the range fails.
class BoundedReader final : public columnar::ByteSource {
 public:
  BoundedReader(std::shared_ptr<const columnar::ByteSource> file, std::uint64_t start, std::uint64_t length)
      : file_(std::move(file)), start_(start), length_(length) {}

  std::uint64_t size() const override { return length_; }
  std::expected<void, columnar::ColumnarError> read_at(std::uint64_t offset,
                                                       std::span<std::uint8_t> out) const override;
  std::uint64_t start() const { return start_; }

 private:
  std::shared_ptr<const columnar::ByteSource> file_;
  std::uint64_t start_;
  std::uint64_t length_;
};

class FeatherReaderError {
 public:
  enum class Kind { EmbeddedReader, Arrow, Io, Index };
  static FeatherReaderError embedded_reader(const std::string& io_text) {
    return {Kind::EmbeddedReader, "Embedded feather reader error: IO error: " + io_text};
  }
  static FeatherReaderError arrow(const std::string& arrow_message) { return {Kind::Arrow, "Arrow error: " + arrow_message}; }
  static FeatherReaderError io(const std::string& text) { return {Kind::Io, "IO error: " + text}; }
  static FeatherReaderError index(std::uint64_t i) { return {Kind::Index, "Index out of bounds: " + std::to_string(i)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return text_; }

 private:
  FeatherReaderError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

using BatchPtr = std::shared_ptr<const columnar::RecordBatch>;

class FeatherReader {
 public:
  // Opens the embedded file at [offset, offset + length) of `file`. Offsets and lengths come
  // from the container's footer: negative values and ranges that do not lie inside the file
  // are refused before anything is read.
  static std::expected<FeatherReader, FeatherReaderError> open(std::shared_ptr<const columnar::ByteSource> file,
                                                               std::int64_t offset, std::int64_t length);

  std::size_t num_batches() const { return ipc_.num_record_batches(); }
  // Batch `index` (an index past the table is the index error).
  std::expected<BatchPtr, FeatherReaderError> get_chunk(std::size_t index) const;
  // Rows of batch `index` from its message header, without reading its body.
  std::expected<std::int64_t, columnar::ColumnarError> batch_row_count(std::size_t index) const {
    return ipc_.record_batch_row_count(index);
  }
  const columnar::IpcFileReader& ipc() const { return ipc_; }
  const BoundedReader& view() const { return *view_; }

 private:
  FeatherReader(std::shared_ptr<const BoundedReader> view, columnar::IpcFileReader ipc)
      : view_(std::move(view)), ipc_(std::move(ipc)) {}
  std::shared_ptr<const BoundedReader> view_;
  columnar::IpcFileReader ipc_;
};

// Batches of a reader in order; each step yields the batch or the error of reading it, and
// moves on in both cases.
class ChunkIterator {
 public:
  explicit ChunkIterator(const FeatherReader& reader) : reader_(&reader) {}
  bool done() const { return next_ >= reader_->num_batches(); }
  std::size_t position() const { return next_; }
  std::expected<BatchPtr, FeatherReaderError> next() { return reader_->get_chunk(next_++); }

 private:
  const FeatherReader* reader_;
  std::size_t next_ = 0;
};

}  // namespace pod5::core::feather_reader
