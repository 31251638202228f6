/*
 * Turns a byte range of a container file into a source of Arrow record batches.
 * FeatherReader::open validates the range, wraps the file in a BoundedReader and hands that view
 * to the Arrow IPC reader, so offsets inside the embedded file count from its own start. get_chunk
 * then fetches one batch per call, and failures of the lower layers come back as
 * FeatherReaderError.
 */
#include "core/feather_reader.hpp"

#include <fmt/format.h>

#include <string>

namespace pod5::core::feather_reader {

std::expected<void, columnar::ColumnarError> BoundedReader::read_at(std::uint64_t offset,
                                                                    std::span<std::uint8_t> out) const {
  // Subtracting instead of adding keeps a huge offset from wrapping past the check. With length_
  // 100, a read of 20 bytes at 90 fails because only 10 remain.
  if (offset > length_ || out.size() > length_ - offset) {
    return std::unexpected(columnar::ColumnarError::io(
        fmt::format("unexpected end of embedded data: {} bytes at {} in a range of {} bytes", out.size(), offset,
                    length_)));
  }
  return file_->read_at(start_ + offset, out);
}

std::expected<FeatherReader, FeatherReaderError> FeatherReader::open(std::shared_ptr<const columnar::ByteSource> file,
                                                                     std::int64_t offset, std::int64_t length) {
  const std::uint64_t file_size = file->size();
  if (offset < 0 || length < 0) {
    return std::unexpected(FeatherReaderError::embedded_reader(
        fmt::format("invalid embedded range: offset {} and length {} must not be negative", offset, length)));
  }
  const auto start = static_cast<std::uint64_t>(offset);
  const auto size = static_cast<std::uint64_t>(length);
  // Both values are known to be non-negative here, so the casts kept them unchanged; start is
  // compared first, so file_size - start cannot underflow.
  if (start > file_size || size > file_size - start) {
    return std::unexpected(FeatherReaderError::embedded_reader(fmt::format(
        "embedded range of {} bytes at offset {} runs past the end of the file ({} bytes)", size, start, file_size)));
  }
  auto view = std::make_shared<const BoundedReader>(std::move(file), start, size);
  std::uint8_t magic[6] = {};
  // A range shorter than the six magic bytes fails here as an IO error, not as bad magic.
  if (auto r = view->read_at(0, magic); !r) return std::unexpected(FeatherReaderError::io(r.error().detail));
  static constexpr std::uint8_t kMagic[6] = {'A', 'R', 'R', 'O', 'W', '1'};
  if (!std::equal(std::begin(magic), std::end(magic), std::begin(kMagic))) {
    std::string list = "[";
    for (int i = 0; i < 6; ++i) list += (i > 0 ? ", " : "") + std::to_string(magic[i]);
    list += "]";
    return std::unexpected(FeatherReaderError::arrow("Invalid Arrow magic bytes: " + list));
  }
  auto ipc = columnar::IpcFileReader::open(view);
  if (!ipc) return std::unexpected(FeatherReaderError::arrow(ipc.error().message()));
  return FeatherReader(std::move(view), std::move(*ipc));
}

std::expected<BatchPtr, FeatherReaderError> FeatherReader::get_chunk(std::size_t index) const {
  if (index >= ipc_.num_record_batches()) return std::unexpected(FeatherReaderError::index(index));
  auto batch = ipc_.read_record_batch(index);
  if (!batch) return std::unexpected(FeatherReaderError::arrow(batch.error().message()));
  return *batch;
}

}  // namespace pod5::core::feather_reader
