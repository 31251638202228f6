#pragma once
// The Parquet writer's buffered output: it knows its offset (counted from where it started
// writing) and can take back what was written after an earlier offset. What is still buffered
// is dropped; what already reached the file is cut off it, but only from the writer's own file.
// A file written in place (OutputPlacement::InPlace) is never cut or sought: it may start
// after what it held before the writer came, and a reader may have its bytes already, so
// taking back flushed bytes from it fails instead.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "columnar/error.hpp"
#include "columnar/parquet_writer.hpp"

namespace columnar::parquet {

class Sink {
 public:
  static constexpr std::size_t kBufferBytes = 1 << 20;

  explicit Sink(OutputFile file);

  // Bytes handed to the sink so far, buffered or not.
  [[nodiscard]] std::int64_t offset() const { return flushed_ + static_cast<std::int64_t>(buffer_.size()); }

  std::expected<void, ColumnarError> write(std::span<const std::uint8_t> bytes);
  std::expected<void, ColumnarError> flush();

  // Drops everything handed over at or after `offset`. Io when bytes that reached the file
  // would have to be taken back from a file written in place (it is left as it is, and the
  // buffer is dropped), or when the file cannot be cut.
  std::expected<void, ColumnarError> truncate_to(std::int64_t offset);

  // Writes `bytes` as the file's last, after what is still buffered, and closes the file. The
  // write that completes the file goes through `last_write` when there is one.
  std::expected<void, ColumnarError> finish(std::span<const std::uint8_t> bytes, const LastWrite& last_write);

 private:
  std::expected<void, ColumnarError> write_last(std::span<const std::uint8_t> bytes, const LastWrite& last_write);
  std::expected<void, ColumnarError> write_direct(std::span<const std::uint8_t> bytes);

  OutputFile file_;
  std::vector<std::uint8_t> buffer_;
  std::int64_t flushed_ = 0;
};

}  // namespace columnar::parquet
