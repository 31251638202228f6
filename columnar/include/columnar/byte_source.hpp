#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "columnar/error.hpp"

namespace columnar {

// Random-access, read-only bytes. Reads are positional (no shared cursor), so one source may
// be used by several threads and several readers at once. A read fills `out` completely or
// fails: asking for bytes past size() is an error, never a short read.
class ByteSource {
 public:
  virtual ~ByteSource() = default;

  [[nodiscard]] virtual std::uint64_t size() const = 0;
  [[nodiscard]] virtual std::expected<void, ColumnarError> read_at(std::uint64_t offset,
                                                                   std::span<std::uint8_t> out) const = 0;
};

// A file opened read-only. Reads use pread; a short read is retried until the buffer is full,
// and end of file before that is an error. The size is taken when the file is opened.
class FileByteSource final : public ByteSource {
 public:
  static std::expected<std::shared_ptr<FileByteSource>, ColumnarError> open(const std::filesystem::path& path);
  // Takes ownership of an open descriptor (closed on failure too).
  static std::expected<std::shared_ptr<FileByteSource>, ColumnarError> adopt(int fd);

  FileByteSource(const FileByteSource&) = delete;
  FileByteSource& operator=(const FileByteSource&) = delete;
  ~FileByteSource() override;

  [[nodiscard]] std::uint64_t size() const override { return size_; }
  [[nodiscard]] std::expected<void, ColumnarError> read_at(std::uint64_t offset,
                                                           std::span<std::uint8_t> out) const override;
  [[nodiscard]] int fd() const noexcept { return fd_; }

 private:
  FileByteSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  int fd_;
  std::uint64_t size_;
};

// Bytes held in memory (tests, fuzzing, small embedded data).
class MemoryByteSource final : public ByteSource {
 public:
  explicit MemoryByteSource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  [[nodiscard]] std::uint64_t size() const override { return bytes_.size(); }
  [[nodiscard]] std::expected<void, ColumnarError> read_at(std::uint64_t offset,
                                                           std::span<std::uint8_t> out) const override;
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace columnar
