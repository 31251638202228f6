#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "columnar/byte_source.hpp"
#include "columnar/ipc_reader.hpp"
#include "pod5_reader_api/file.hpp"
#include "support/pod5_writer.hpp"

using namespace pod5;
using namespace pod5::testing;

namespace {

// Puts the signal rows in a new order: new_order[i] is the old position of the row now at i.
void reorder_rows(Pod5Parts& parts, const std::vector<std::size_t>& new_order) {
  std::vector<SignalRow> rows;
  std::vector<std::uint64_t> new_position(new_order.size());
  for (std::size_t i = 0; i < new_order.size(); ++i) {
    rows.push_back(parts.signal_rows[new_order[i]]);
    new_position[new_order[i]] = i;
  }
  parts.signal_rows = rows;
  for (auto& read : parts.reads) {
    for (auto& r : read.signal_rows) r = new_position[r];
  }
}

struct Outcome {
  std::vector<Pod5Read> reads;
  std::vector<std::string> errors;
  std::vector<std::string> sequence;  // read ids and error texts in the order they came
  std::uint64_t reads_lost = 0;       // summed over the errors
  std::vector<Uuid> lost_reads;       // the reads named as given up
};

Outcome drain(Pod5File& file) {
  Outcome out;
  auto it = file.iter_reads();
  EXPECT_TRUE(it.has_value());
  while (auto item = it->next()) {
    if (item->has_value()) {
      out.sequence.push_back((*item)->read_id_string());
      out.reads.push_back(std::move(**item));
    } else {
      out.sequence.push_back(item->error().message());
      out.errors.push_back(item->error().message());
      out.reads_lost += item->error().reads_lost();
      if (const auto& lost = item->error().lost_read()) out.lost_reads.push_back(*lost);
    }
    if (out.sequence.size() > 1000) break;
  }
  EXPECT_FALSE(it->next().has_value());  // stays ended
  return out;
}

struct Fixture {
  TempDir dir;
  std::vector<ReadWithSignal> source;
  Pod5Parts parts;
  Fixture(std::vector<ReadWithSignal> reads, FileLayout layout) : source(std::move(reads)), parts(make_parts(source, layout)) {}
  std::expected<Pod5File, Pod5FileError> open(const std::function<void(ContainerSpec&)>& change = {}) {
    auto spec = container_of(parts);
    if (change) change(spec);
    return Pod5File::open(dir.file("it.pod5", build_container(spec)));
  }
  std::string id(std::size_t i) const { return uuid::format(source[i].read.read_id); }
};

}  // namespace

TEST(ReadIterator, ReadsComeWhenTheirLastRowIsSeen) {
  // Read 0 has two chunks; rows: r0c0 r1 | r2 r0c1 (two rows per batch).
  Fixture f({synthetic_read(0, 15), synthetic_read(1, 5), synthetic_read(2, 7)}, {.chunk_samples = 10, .signal_batch_rows = 2});
  ASSERT_EQ(f.parts.signal_rows.size(), 4u);
  reorder_rows(f.parts, {0, 2, 3, 1});
  auto file = f.open();
  ASSERT_TRUE(file.has_value()) << file.error().message();
  auto out = drain(*file);
  EXPECT_TRUE(out.errors.empty()) << out.errors.front();
  EXPECT_EQ(out.sequence, (std::vector<std::string>{f.id(1), f.id(2), f.id(0)}));
  for (const auto& read : out.reads) {
    const auto& src = *std::find_if(f.source.begin(), f.source.end(),
                                    [&](const auto& s) { return s.read.read_id == read.read_id; });
    EXPECT_EQ(*read.signal, src.samples);
  }
}

TEST(ReadIterator, ChunksAreJoinedInChunkOrderWhateverTheRowOrder) {
  Fixture f({synthetic_read(0, 25)}, {.chunk_samples = 10, .signal_batch_rows = 8});
  reorder_rows(f.parts, {2, 0, 1});  // chunk 2, chunk 0, chunk 1
  auto file = f.open();
  ASSERT_TRUE(file.has_value()) << file.error().message();
  auto out = drain(*file);
  ASSERT_EQ(out.reads.size(), 1u);
  EXPECT_EQ(*out.reads[0].signal, f.source[0].samples);
  EXPECT_EQ(f.parts.reads[0].signal_rows, (std::vector<std::uint64_t>{1, 2, 0}));
}

// Every read is either yielded or reported by an error of its own, in reads-table order at the
// end of the table for those left over.
TEST(ReadIterator, LeftoverReadsAreReportedOneByOne) {
  std::vector<ReadWithSignal> reads;
  for (std::uint32_t i = 0; i < 10; ++i) reads.push_back(synthetic_read(i, 20));
  auto bare = synthetic_read(10, 0);
  bare.read.num_samples = 0;
  reads.push_back(bare);
  Fixture f(reads, {.chunk_samples = 10, .signal_batch_rows = 4});
  // Read 3's second row carries read 4's id; read 5's first row cannot be decoded.
  f.parts.signal_rows[7].read_id = f.source[4].read.read_id;
  f.parts.signal_rows[10].compressed = {1, 2, 3};
  auto file = f.open();
  ASSERT_TRUE(file.has_value()) << file.error().message();
  auto out = drain(*file);
  EXPECT_EQ(out.reads.size(), 8u);
  const std::vector<std::string> expected_errors = {
      "Read id from signal table row (" + f.id(4) + ") does not match read id from index (" + f.id(3) + ")",
      "Signal table error: Decompress error: Unknown frame descriptor",
      "Failed to construct full signal for read " + f.id(3) + ". Chunk 1 is missing",
      "Failed to construct full signal for read " + f.id(5) + ". Chunk 0 is missing",
      "Read " + f.id(10) + " lists no signal rows",
  };
  EXPECT_EQ(out.errors, expected_errors);
  EXPECT_EQ(out.reads.size() + 3, reads.size());
}

TEST(ReadIterator, LengthChecksFailOnlyThatRead) {
  Fixture f({synthetic_read(0, 12), synthetic_read(1, 12), synthetic_read(2, 12)}, {.chunk_samples = 5, .signal_batch_rows = 4});
  f.parts.reads[0].num_samples = 13;
  f.parts.reads[1].num_samples.reset();
  auto file = f.open();
  ASSERT_TRUE(file.has_value()) << file.error().message();
  auto out = drain(*file);
  EXPECT_EQ(out.sequence, (std::vector<std::string>{"Discordant signal lengths: 12 vs 13 (expected)",
                                                     "Expected signal length not set in read", f.id(2)}));
}

// A signal batch whose body cannot be read: one error for the batch, the reads with rows in it
// reported at the end, and the rows after it still numbered right.
TEST(ReadIterator, UnreadableBatchKeepsRowNumbersAndReportsItsReads) {
  std::vector<ReadWithSignal> reads;
  for (std::uint32_t i = 0; i < 6; ++i) reads.push_back(synthetic_read(i, 8));
  Fixture f(reads, {.chunk_samples = 0, .signal_batch_rows = 2});
  auto file = f.open([](ContainerSpec& spec) {
    auto& bytes = spec.tables[2].bytes;
    auto ipc = columnar::IpcFileReader::open(std::make_shared<columnar::MemoryByteSource>(bytes));
    ASSERT_TRUE(ipc.has_value());
    const auto& block = ipc->record_batch_blocks().at(1);
    for (std::uint64_t i = 0; i < block.body_length; ++i) bytes[block.offset + block.metadata_length + i] = 0xFF;
  });
  ASSERT_TRUE(file.has_value()) << file.error().message();
  auto out = drain(*file);
  ASSERT_EQ(out.sequence.size(), 7u);
  EXPECT_EQ(out.sequence[0], f.id(0));
  EXPECT_EQ(out.sequence[1], f.id(1));
  EXPECT_TRUE(out.sequence[2].starts_with("Arrow error: ")) << out.sequence[2];
  EXPECT_EQ(out.sequence[3], f.id(4));
  EXPECT_EQ(out.sequence[4], f.id(5));
  EXPECT_EQ(out.sequence[5], "Failed to construct full signal for read " + f.id(2) + ". Chunk 0 is missing");
  EXPECT_EQ(out.sequence[6], "Failed to construct full signal for read " + f.id(3) + ". Chunk 0 is missing");
}

TEST(ReadIterator, SingleBatchFileEndsCleanly) {
  Fixture f({synthetic_read(0, 3), synthetic_read(1, 4)}, {.chunk_samples = 0, .signal_batch_rows = 16});
  auto file = f.open();
  ASSERT_TRUE(file.has_value()) << file.error().message();
  auto out = drain(*file);
  EXPECT_TRUE(out.errors.empty());
  EXPECT_EQ(out.reads.size(), 2u);
  // The file can be streamed again, and looked up afterwards.
  EXPECT_EQ(drain(*file).reads.size(), 2u);
  EXPECT_TRUE(file->get(f.source[1].read.read_id).has_value());
}

TEST(ReadIterator, RowsTheIndexDoesNotExpect) {
  Fixture f({synthetic_read(0, 20), synthetic_read(1, 10)}, {.chunk_samples = 10, .signal_batch_rows = 8});
  // Read 0 no longer lists its first row; read 1 lists its only row twice.
  f.parts.reads[0].signal_rows = {1};
  f.parts.reads[0].num_samples = 10;
  f.parts.reads[1].signal_rows = {2, 2};
  auto file = f.open();
  ASSERT_TRUE(file.has_value()) << file.error().message();
  auto out = drain(*file);
  EXPECT_EQ(out.sequence,
            (std::vector<std::string>{"Signal table index error: Signal row 0 does not have a read match (row_to_id is None)",
                                      f.id(0),
                                      "Failed to construct full signal for read " + f.id(1) + ". Chunk 0 is missing"}));
  ASSERT_EQ(out.reads.size(), 1u);
  EXPECT_EQ(*out.reads[0].signal, std::vector<std::int16_t>(f.source[0].samples.begin() + 10, f.source[0].samples.end()));
}

// Whatever the damage, the reads yielded and the reads that the errors give up add up to the
// reads of the file, each read once: errors about rows and batches give up none.
TEST(ReadIterator, EveryReadIsYieldedOrGivenUpOnce) {
  struct Case {
    const char* what;
    std::function<void(Pod5Parts&)> damage_parts;
    std::function<void(ContainerSpec&)> damage_container;
    std::uint64_t yielded;
  };
  const std::vector<Case> cases = {
      {"one byte of a one-chunk read's chunk", [](Pod5Parts& p) { p.signal_rows[0].compressed[0] ^= 0xFF; }, {}, 9},
      {"one byte of a three-chunk read's middle chunk", [](Pod5Parts& p) { p.signal_rows[5].compressed[0] ^= 0xFF; },
       {}, 9},
      {"a row that names another read", [](Pod5Parts& p) { p.signal_rows[5].read_id = p.reads[9].read_id; }, {}, 9},
      {"a read that lists one of its rows twice", [](Pod5Parts& p) { p.reads[2].signal_rows[1] = p.reads[2].signal_rows[0]; },
       {}, 9},
      {"wrong lengths", [](Pod5Parts& p) { p.reads[1].num_samples = 1; p.reads[3].num_samples.reset(); }, {}, 8},
      {"an unreadable batch",
       {},
       [](ContainerSpec& spec) {
         auto& bytes = spec.tables[2].bytes;
         auto ipc = columnar::IpcFileReader::open(std::make_shared<columnar::MemoryByteSource>(bytes));
         ASSERT_TRUE(ipc.has_value());
         const auto& block = ipc->record_batch_blocks().at(1);
         for (std::uint64_t i = 0; i < block.body_length; ++i) bytes[block.offset + block.metadata_length + i] = 0xFF;
       },
       8},
  };
  // Reads 0 and 9 have one chunk, the others three.
  std::vector<ReadWithSignal> reads;
  for (std::uint32_t i = 0; i < 10; ++i) reads.push_back(synthetic_read(i, i == 0 || i == 9 ? 8 : 25));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f(reads, {.chunk_samples = 10, .signal_batch_rows = 4});
    if (c.damage_parts) c.damage_parts(f.parts);
    auto file = f.open(c.damage_container);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    auto out = drain(*file);
    EXPECT_FALSE(out.errors.empty());
    EXPECT_EQ(out.reads.size(), c.yielded);
    EXPECT_EQ(out.reads.size() + out.reads_lost, reads.size());
    std::set<Uuid> seen;
    for (const auto& read : out.reads) EXPECT_TRUE(seen.insert(read.read_id).second);
    for (const auto& id : out.lost_reads) EXPECT_TRUE(seen.insert(id).second) << uuid::format(id);
    EXPECT_EQ(seen.size(), reads.size());
  }
}

// A file cut short while it is streamed: the batches that cannot be read give up no read, and
// the reads whose rows were in them are given up once each at the end.
TEST(ReadIterator, AFileCutWhileStreamedGivesUpEachOfItsMissingReadsOnce) {
  std::vector<ReadWithSignal> reads;
  for (std::uint32_t i = 0; i < 40; ++i) reads.push_back(synthetic_read(i, 30));
  Fixture f(reads, {.chunk_samples = 10, .signal_batch_rows = 3});
  const auto bytes = build_container(container_of(f.parts));
  const auto path = f.dir.file("cut.pod5", bytes);
  auto file = Pod5File::open(path);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  std::filesystem::resize_file(path, bytes.size() / 2);
  auto out = drain(*file);
  EXPECT_GT(out.reads.size(), 0u);
  EXPECT_LT(out.reads.size(), reads.size());
  EXPECT_GT(out.errors.size(), out.reads_lost) << "each unreadable batch is an error of its own";
  EXPECT_EQ(out.reads.size() + out.reads_lost, reads.size());
  EXPECT_EQ(out.reads.size() + out.lost_reads.size(), reads.size());
}
