#pragma once
// Shared pieces of the libFuzzer targets: carving typed values out of the input bytes, and a
// file in memory for code that opens paths.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace quorvel_fuzz {

// Reads values from the front of the input; past its end every value is zero or empty, so a
// target never has to check for the end.
class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}

  std::uint8_t byte() { return pos_ < bytes_.size() ? bytes_[pos_++] : 0; }
  bool flag() { return (byte() & 1) != 0; }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
    return v;
  }
  // A value in [0, bound) (0 when bound is 0).
  std::uint32_t below(std::uint32_t bound) { return bound == 0 ? 0 : byte() % bound; }

  // The next n bytes (fewer at the end).
  std::span<const std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, bytes_.size() - pos_);
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // Text up to the next `separator` byte (which is consumed) or the end.
  std::string_view text_until(std::uint8_t separator) {
    const auto rest = bytes_.subspan(pos_);
    const auto end = std::find(rest.begin(), rest.end(), separator);
    const auto n = static_cast<std::size_t>(end - rest.begin());
    pos_ += n + (end != rest.end() ? 1 : 0);
    return {reinterpret_cast<const char*>(rest.data()), n};
  }
  std::span<const std::uint8_t> rest() { return bytes(bytes_.size() - pos_); }
  std::string_view rest_text() {
    auto r = rest();
    return {reinterpret_cast<const char*>(r.data()), r.size()};
  }
  bool empty() const { return pos_ >= bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// An anonymous file in memory, reachable by path (/proc/self/fd/N) for code that opens files
// by name. One per target, rewritten for every input.
class MemoryFile {
 public:
  explicit MemoryFile(const char* name) : fd_(::memfd_create(name, 0)) {
    if (fd_ < 0) std::abort();
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() { ::close(fd_); }

  // Replaces the contents and returns the path.
  const std::filesystem::path& write(std::span<const std::uint8_t> bytes) {
    if (::ftruncate(fd_, 0) != 0) std::abort();
    std::size_t done = 0;
    while (done < bytes.size()) {
      const auto n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    return path_;
  }
  const std::filesystem::path& write(std::string_view text) {
    return write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  int fd_;
  std::filesystem::path path_;
};

}  // namespace quorvel_fuzz
