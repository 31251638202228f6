/*
 * Runs one table of offset and length pairs against a byte source held in memory and one opened
 * from a file, so both must agree on which reads succeed. The data is 100 bytes whose values equal
 * their positions, which lets the expected content be computed from the offset alone. Two more
 * tests cover a file cut short while it is open, and paths that cannot be opened as a file.
 */
#include "columnar/byte_source.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using columnar::ColumnarError;

std::vector<std::uint8_t> iota_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), std::uint8_t{0});
  return v;
}

class TempFile {
 public:
  // The process id keeps concurrent test processes apart, and the counter does the same for
  // objects within one process. The stream is local, so it is flushed and closed before a test
  // opens the path.
  explicit TempFile(const std::vector<std::uint8_t>& bytes) {
    path_ = std::filesystem::temp_directory_path() /
            ("quorvel_byte_source_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    std::ofstream out(path_, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

struct RangeCase {
  std::uint64_t offset;
  std::size_t length;
  bool ok;
};

// Same table for both sources: full reads inside the range succeed with the right bytes,
// anything reaching past the end fails (also when offset + length would overflow).
const RangeCase kRangeCases[] = {
    {0, 0, true},    {0, 100, true},   {99, 1, true},   {100, 0, true},
    {100, 1, false}, {50, 51, false},  {101, 0, false}, {std::numeric_limits<std::uint64_t>::max(), 2, false},
};

void check_ranges(const columnar::ByteSource& source) {
  ASSERT_EQ(source.size(), 100u);
  for (const auto& c : kRangeCases) {
    // The fill value 0xAA is 170, outside the 0 to 99 found in the data, so a read that reports
    // success without writing a byte is caught.
    std::vector<std::uint8_t> out(c.length, 0xAA);
    auto r = source.read_at(c.offset, out);
    EXPECT_EQ(r.has_value(), c.ok) << "offset " << c.offset << " length " << c.length;
    if (r) {
      for (std::size_t i = 0; i < c.length; ++i) ASSERT_EQ(out[i], static_cast<std::uint8_t>(c.offset + i));
    } else {
      EXPECT_EQ(r.error().kind, ColumnarError::Kind::Io);
      EXPECT_NE(r.error().message().find("unexpected end of data"), std::string::npos) << r.error().message();
    }
  }
}

TEST(ByteSource, MemoryReadsFullRangesAndRejectsReadsPastTheEnd) {
  columnar::MemoryByteSource source(iota_bytes(100));
  check_ranges(source);
}

TEST(ByteSource, FileReadsFullRangesAndRejectsReadsPastTheEnd) {
  TempFile file(iota_bytes(100));
  auto source = columnar::FileByteSource::open(file.path());
  ASSERT_TRUE(source) << source.error().message();
  check_ranges(**source);
}

TEST(ByteSource, FileThatShrinksAfterOpeningFailsInsteadOfShortRead) {
  TempFile file(iota_bytes(100));
  auto source = columnar::FileByteSource::open(file.path());
  ASSERT_TRUE(source);
  // Bytes 20 to 39 survive the cut, so the 30-byte read at 20 could still deliver 20 of them. It
  // has to report an error rather than a partly filled buffer.
  std::filesystem::resize_file(file.path(), 40);
  std::vector<std::uint8_t> out(30);
  auto r = (*source)->read_at(20, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ColumnarError::Kind::Io);
}

TEST(ByteSource, OpeningMissingFileOrDirectoryFails) {
  auto missing = columnar::FileByteSource::open("/nonexistent/quorvel/file.arrow");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ColumnarError::Kind::Io);
  EXPECT_NE(missing.error().message().find("/nonexistent/quorvel/file.arrow"), std::string::npos);
  auto dir = columnar::FileByteSource::open(std::filesystem::temp_directory_path());
  EXPECT_FALSE(dir);
}

}  // namespace
