// The three Arrow IPC tables embedded in real POD5 files (written by another Arrow
// implementation) open and every batch reads and validates. The tables are found by their
// magics, without the POD5 reader: each one starts with "ARROW1\0\0" and ends with "ARROW1".
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "columnar/byte_source.hpp"
#include "columnar/ipc_reader.hpp"
#include "columnar/record_batch.hpp"
#include "quorvel_testing/shared_data.hpp"

namespace {

// A window [start, start + length) of another source.
class WindowSource final : public columnar::ByteSource {
 public:
  // Shares ownership of the parent, so a window stays usable after the caller has dropped its own
  // pointer.
  WindowSource(std::shared_ptr<const columnar::ByteSource> parent, std::uint64_t start, std::uint64_t length)
      : parent_(std::move(parent)), start_(start), length_(length) {}
  std::uint64_t size() const override { return length_; }
  std::expected<void, columnar::ColumnarError> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    // Comparing with the remaining length avoids offset + size, which could wrap around. The first
    // test must come first, as it keeps the subtraction from going below zero. In a window of 100,
    // offset 90 allows 10 bytes and refuses 11.
    if (offset > length_ || out.size() > length_ - offset) {
      return std::unexpected(columnar::ColumnarError::io("read past the window"));
    }
    return parent_->read_at(start_ + offset, out);
  }

 private:
  std::shared_ptr<const columnar::ByteSource> parent_;
  std::uint64_t start_;
  std::uint64_t length_;
};

struct Table {
  std::uint64_t start;
  std::uint64_t length;
};

// Loads the whole source into memory, collects the position of every magic and pairs an opening
// one with the next hit after it.
std::vector<Table> find_tables(const columnar::ByteSource& source) {
  std::vector<std::uint8_t> bytes(source.size());
  EXPECT_TRUE(source.read_at(0, bytes));
  const std::string magic = "ARROW1";
  std::vector<std::uint64_t> hits;
  // The step of one byte after a hit is what ends the loop; without it the search would find the
  // same magic again.
  for (auto it = bytes.begin(); (it = std::search(it, bytes.end(), magic.begin(), magic.end())) != bytes.end(); ++it) {
    hits.push_back(static_cast<std::uint64_t>(it - bytes.begin()));
  }
  std::vector<Table> tables;
  for (std::size_t i = 0; i + 1 < hits.size(); ++i) {
    const auto s = hits[i];
    // The size test comes first because a closing magic can be the last thing in the file, with no
    // two bytes after it to look at.
    if (s + 8 > bytes.size() || bytes[s + 6] != 0 || bytes[s + 7] != 0) continue;
    // The length includes the closing magic: hits at 16 and 1000 give a start of 16 and a length
    // of 990, ending at 1006.
    tables.push_back({s, hits[i + 1] + magic.size() - s});
    ++i;  // the closing magic is used
  }
  return tables;
}

class Pod5EmbeddedTables : public ::testing::TestWithParam<const char*> {};

TEST_P(Pod5EmbeddedTables, EveryTableOpensAndEveryBatchReads) {
  QUORVEL_REQUIRE_SHARED_FILE(path, GetParam());
  auto file = columnar::FileByteSource::open(path);
  ASSERT_TRUE(file) << file.error().message();
  std::shared_ptr<const columnar::ByteSource> source = *file;
  const auto tables = find_tables(*source);
  ASSERT_EQ(tables.size(), 3u) << "reads, signal and run-information tables";
  std::vector<std::string> first_fields;
  for (const auto& t : tables) {
    SCOPED_TRACE("table at " + std::to_string(t.start));
    // Arrow files store block positions relative to their own beginning, so the reader needs a
    // source in which the table starts at 0.
    auto reader = columnar::IpcFileReader::open(std::make_shared<WindowSource>(source, t.start, t.length));
    ASSERT_TRUE(reader) << reader.error().message();
    ASSERT_GT(reader->schema()->num_fields(), 0u);
    first_fields.push_back(reader->schema()->field(0)->name);
    ASSERT_GE(reader->num_record_batches(), 1u);
    for (std::size_t b = 0; b < reader->num_record_batches(); ++b) {
      auto batch = reader->read_record_batch(b);
      ASSERT_TRUE(batch) << "batch " << b << ": " << batch.error().message();
      EXPECT_GT((*batch)->num_rows(), 0);
      // A missing row count turns into -1, which cannot equal the positive count of the batch, so
      // it fails here too.
      EXPECT_EQ(reader->record_batch_row_count(b).value_or(-1), (*batch)->num_rows());
      EXPECT_TRUE((*batch)->validate());
    }
  }
  // Each table keys its rows by read id, or (run information) by acquisition id.
  for (const auto& name : first_fields) EXPECT_TRUE(name == "read_id" || name == "acquisition_id") << name;
}

INSTANTIATE_TEST_SUITE_P(RealFiles, Pod5EmbeddedTables,
                         ::testing::Values("rna002/wt1.pod5", "rna002/kd2.pod5", "dna_r10/can_reads.pod5",
                                           "dna_r10/duplex_reads.pod5", "pod5/single_na24385.pod5",
                                           "pod5/filtered.pod5", "pod5/reads_table_22_columns.pod5"));

}  // namespace
