/*
 * Checks that an Arrow IPC file lying inside a larger buffer can be opened and read through its
 * own byte range. The helpers build such a buffer with filler on both sides, keep the range beside
 * it, and wrap the bytes as a byte source for FeatherReader::open. Failures come back as error
 * values whose messages are compared, and the last test exercises the bounds checks of
 * BoundedReader directly.
 */
#include "core/feather_reader.hpp"

#include <gtest/gtest.h>

#include "columnar/ipc_writer.hpp"
#include "support/pod5_writer.hpp"

using namespace pod5::testing;
using pod5::core::feather_reader::BoundedReader;
using pod5::core::feather_reader::FeatherReader;

namespace {

// Some bytes, then an IPC file of two signal batches, then some more bytes.
struct Embedded {
  std::vector<std::uint8_t> bytes;
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

Embedded embedded(const std::vector<columnar::RecordBatch>& batches) {
  Embedded e;
  // The filler puts the IPC file at offset 24. Its value 0xAB is the 171 that the "not an Arrow
  // file" case expects in its message.
  e.bytes.assign(24, 0xAB);
  // Without batches the writer gets the schema directly, which gives a valid file that has a
  // schema and no record batch.
  const auto ipc = batches.empty() ? *columnar::ipc::write_ipc_file(signal_schema(), {}) : ipc_file(batches);
  e.offset = static_cast<std::int64_t>(e.bytes.size());
  e.length = static_cast<std::int64_t>(ipc.size());
  e.bytes.insert(e.bytes.end(), ipc.begin(), ipc.end());
  e.bytes.insert(e.bytes.end(), 40, 0xCD);
  return e;
}

std::shared_ptr<const columnar::ByteSource> source(const std::vector<std::uint8_t>& bytes) {
  return std::make_shared<columnar::MemoryByteSource>(bytes);
}

}  // namespace

TEST(FeatherReader, ReadsBatchesOfItsRangeOnly) {
  const std::vector<std::int16_t> samples = {1, 2, 3};
  auto e = embedded({signal_batch({SignalRow{synthetic_id(1), {9}, 1}}),
                     signal_batch({SignalRow{synthetic_id(2), {8}, 1}, SignalRow{synthetic_id(3), {7}, 1}})});
  auto reader = FeatherReader::open(source(e.bytes), e.offset, e.length);
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  EXPECT_EQ(reader->num_batches(), 2u);
  EXPECT_EQ(*reader->batch_row_count(1), 2);
  // The batches hold one and two rows, so a count of two shows that index 1 reached the second
  // batch.
  auto second = reader->get_chunk(1);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ((*second)->num_rows(), 2);
  auto past = reader->get_chunk(2);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().message(), "Index out of bounds: 2");
  // The reader stays usable after a failure, and several readers of one file never interfere.
  auto other = FeatherReader::open(source(e.bytes), e.offset, e.length);
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(reader->get_chunk(0).has_value());
  EXPECT_TRUE(other->get_chunk(1).has_value());
}

TEST(FeatherReader, OpeningErrors) {
  auto e = embedded({signal_batch({SignalRow{synthetic_id(1), {9}, 1}})});
  struct Case {
    const char* name;
    std::int64_t offset;
    std::int64_t length;
    std::string message;
  };
  // The buffer ends 40 bytes after the IPC file, so a length of e.length + 41 is the smallest that
  // overruns it. A length of 4 cannot hold the six-byte Arrow magic.
  const std::vector<Case> cases = {
      {"not an Arrow file", 0, e.length, "Arrow error: Invalid Arrow magic bytes: [171, 171, 171, 171, 171, 171]"},
      {"shorter than the magic", e.offset, 4, "IO error: unexpected end of embedded data"},
      {"cut before its footer", e.offset, e.length - 8, "Arrow error: "},
      {"negative offset", -1, e.length, "Embedded feather reader error: IO error: invalid embedded range"},
      {"past the end of the file", e.offset, e.length + 41, "Embedded feather reader error: IO error: embedded range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = FeatherReader::open(source(e.bytes), c.offset, c.length);
    ASSERT_FALSE(reader.has_value());
    EXPECT_TRUE(reader.error().message().starts_with(c.message)) << reader.error().message();
  }
}

TEST(FeatherReader, TableWithoutBatchesHasNoChunkZero) {
  auto e = embedded({});
  auto reader = FeatherReader::open(source(e.bytes), e.offset, e.length);
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  auto chunk = reader->get_chunk(0);
  ASSERT_FALSE(chunk.has_value());
  EXPECT_EQ(chunk.error().message(), "Index out of bounds: 0");
}

TEST(BoundedReader, ReadsStayInsideTheRange) {
  std::vector<std::uint8_t> bytes(100);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  // The window covers bytes 10 to 29 of the source. Each byte equals its own index, so position 16
  // of the window must give 26.
  BoundedReader view(source(bytes), 10, 20);
  EXPECT_EQ(view.size(), 20u);
  std::uint8_t out[4] = {};
  // 16 + 4 is exactly the size of 20, the last place where four bytes fit; starting at 17 would
  // need 21.
  ASSERT_TRUE(view.read_at(16, out).has_value());
  EXPECT_EQ(out[0], 26);
  EXPECT_FALSE(view.read_at(17, out).has_value());
  // Adding 4 to this offset wraps round to 2, so a bounds check on the plain sum would wrongly
  // accept the read.
  EXPECT_FALSE(view.read_at(UINT64_MAX - 1, out).has_value());
  // An empty read exactly at the end is within bounds.
  EXPECT_TRUE(view.read_at(20, std::span<std::uint8_t>()).has_value());
}
