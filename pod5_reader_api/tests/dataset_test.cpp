/*
 * Tests the single-threaded and the thread-safe dataset against small generated files. Reads get
 * predictable ids, lengths and a per-file tag, so a test can tell which file answered and whether
 * the signal has the right size. The cases cover ids present in several files, the exact wording
 * of errors as they pass up through the layers, how the reader pool's idle counts move, and many
 * threads fetching at once.
 */
#include "pod5_reader_api/dataset.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "dataset/reader_pool.hpp"
#include "pod5_reader_api/dataset_thread_safe.hpp"
#include "support/pod5_writer.hpp"

using namespace pod5;
using namespace pod5::testing;

namespace {

// Files of reads n .. n + count - 1; `tag` marks the records (column_2) of this file.
std::vector<ReadWithSignal> reads_of(std::uint32_t first, std::uint32_t count, std::uint32_t tag) {
  std::vector<ReadWithSignal> reads;
  for (std::uint32_t i = first; i < first + count; ++i) {
    // The length depends on the number: read 0 has 50 samples, read 1 has 87. Tests recompute it
    // to check what they get back.
    auto r = synthetic_read(i, 50 + 37 * i);
    r.read.column_2 = tag;
    reads.push_back(r);
  }
  return reads;
}

std::filesystem::path pod5_file(const TempDir& dir, const std::string& name, const std::vector<ReadWithSignal>& reads) {
  // With 64 samples per chunk, read 0 fits in one signal row while read 1 needs two, so fetching
  // also covers joining chunks.
  return dir.file(name, build_pod5(reads, {.chunk_samples = 64, .signal_batch_rows = 3}));
}

}  // namespace

TEST(Pod5Dataset, LaterFileWinsAndErrorsAreWrapped) {
  TempDir dir;
  const auto first = pod5_file(dir, "a.pod5", reads_of(0, 4, 1));
  const auto second = pod5_file(dir, "b.pod5", reads_of(2, 4, 2));  // reads 2 and 3 in both
  auto dataset = Pod5Dataset::open({first, second});
  ASSERT_TRUE(dataset.has_value()) << dataset.error().message();
  EXPECT_EQ(dataset->n_files(), 2u);
  // Reads 0 to 3 and 2 to 5 overlap in two ids: 4 + 4 - 2 = 6.
  EXPECT_EQ(dataset->n_reads(), 6u);
  EXPECT_EQ(dataset->files()[1].path(), second);
  for (std::uint32_t i = 0; i < 6; ++i) {
    auto read = dataset->get_read(synthetic_id(i));
    ASSERT_TRUE(read.has_value()) << read.error().message();
    // Reads 0 and 1 exist only in the first file; 2 and 3 are in both, and tag 2 shows that the
    // later file answered.
    EXPECT_EQ(read->column_2, i < 2 ? 1u : 2u) << i;
    EXPECT_EQ(read->signal->size(), 50 + 37 * i);
  }
  auto missing = dataset->get_read(synthetic_id(77));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Read id " + uuid::format(synthetic_id(77)) + " not found in read ids.");

  // An empty list is accepted here, whereas the thread-safe dataset refuses it.
  auto empty = Pod5Dataset::open({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->n_files(), 0u);
  EXPECT_FALSE(empty->get_read(synthetic_id(1)).has_value());

  // Three bytes are shorter than a signature; the expected message shows the rest of the eight as
  // zeros.
  const auto broken = dir.file("broken.pod5", {1, 2, 3});
  auto failed = Pod5Dataset::open({first, broken});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Pod5File error: Invalid signature: [1, 2, 3, 0, 0, 0, 0, 0] (start: Start(0))");
}

TEST(Pod5Dataset, LookupErrorsComeFromTheFile) {
  TempDir dir;
  auto parts = make_parts(reads_of(0, 2, 1), {.chunk_samples = 64, .signal_batch_rows = 3});
  // Both row lists stay within the table, so opening still succeeds. The mix-up shows only when a
  // signal row's own read id is compared with the requested one.
  std::swap(parts.reads[0].signal_rows, parts.reads[1].signal_rows);
  const auto path = dir.file("swapped.pod5", build_container(container_of(parts)));
  for (int threaded = 0; threaded < 2; ++threaded) {
    std::string message;
    if (threaded == 0) {
      auto dataset = Pod5Dataset::open({path});
      ASSERT_TRUE(dataset.has_value());
      message = dataset->get_read(synthetic_id(0)).error().message();
    } else {
      auto dataset = Pod5DatasetThreadSafe::open({path}, 1);
      ASSERT_TRUE(dataset.has_value());
      message = dataset->get_read(synthetic_id(0)).error().message();
    }
    EXPECT_EQ(message, "Pod5File error: Id mismatch for signal chunk: " + uuid::format(synthetic_id(1)) + " vs. " +
                           uuid::format(synthetic_id(0)) + " (expected)");
  }
}

TEST(Pod5DatasetThreadSafe, PoolKeepsReadersPerFileAndNeverWaits) {
  TempDir dir;
  const auto a = pod5_file(dir, "a.pod5", reads_of(0, 5, 1));
  const auto b = pod5_file(dir, "b.pod5", reads_of(3, 5, 2));
  auto one = Pod5DatasetThreadSafe::open({a}, 4);
  ASSERT_TRUE(one.has_value()) << one.error().message();
  // Four workers give a pool of 2 * 4 = 8 readers, and the count below shows that every borrowed
  // reader came back.
  EXPECT_EQ(one->idle_readers(), 8u);
  for (std::uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(one->get_read(synthetic_id(i)).has_value());
  EXPECT_EQ(one->idle_readers_of(0), 8u);

  auto two = Pod5DatasetThreadSafe::open({a, b}, 4);
  ASSERT_TRUE(two.has_value()) << two.error().message();
  // Files a (0 to 4) and b (3 to 7) hold 8 distinct ids, while read_ids keeps the repeats: 5 + 5 =
  // 10.
  EXPECT_EQ(two->n_reads(), 8u);
  EXPECT_EQ(two->read_ids().size(), 10u);
  auto later = two->get_read(synthetic_id(4));  // in both files: read from b
  ASSERT_TRUE(later.has_value()) << later.error().message();
  EXPECT_EQ(later->column_2, 2u);
  EXPECT_EQ(two->idle_readers(), 8u);
  // One reader of a gave way to the one opened for b, so the total stays at 8: 7 + 1.
  EXPECT_EQ(two->idle_readers_of(0), 7u);
  EXPECT_EQ(two->idle_readers_of(1), 1u);

  auto missing = two->get_read(synthetic_id(99));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Pod5File error: Read not found: " + uuid::format(synthetic_id(99)));

  auto none = Pod5DatasetThreadSafe::open({}, 4);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "Paths list is empty");
}

TEST(Pod5DatasetThreadSafe, ReaderThatCannotOpenFailsOnlyThatRequest) {
  TempDir dir;
  const auto a = pod5_file(dir, "a.pod5", reads_of(0, 2, 1));
  const auto b = pod5_file(dir, "b.pod5", reads_of(2, 2, 2));
  auto dataset = Pod5DatasetThreadSafe::open({a, b}, 1);
  ASSERT_TRUE(dataset.has_value());
  // Removed after opening: the dataset already knows that read 2 is in b, but still has to open a
  // reader for it.
  std::filesystem::remove(b);
  auto read = dataset->get_read(synthetic_id(2));
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().message().starts_with("Feather reader pool error: Buffered feather reader error: IO error: "))
      << read.error().message();
  EXPECT_EQ(dataset->idle_readers(), 1u);  // a full queue made room; nothing was added
  // File a is unaffected, so its reads can still be fetched.
  EXPECT_TRUE(dataset->get_read(synthetic_id(0)).has_value());
}

TEST(ReaderPool, InvalidFileId) {
  TempDir dir;
  const auto a = pod5_file(dir, "a.pod5", reads_of(0, 1, 1));
  auto file = dataset::dataset_thread_safe::Pod5FileThreadSafeShared::open(0, a);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  std::vector<dataset::dataset_thread_safe::Pod5FileThreadSafeShared> files;
  files.push_back(std::move(*file));
  auto pool = dataset::dataset_thread_safe::FeatherReaderPoolShared::create(files, 2);
  ASSERT_TRUE(pool.has_value());
  // The pool knows only file 0. The callback would return a successful read, so an error can come
  // only from the pool's own id check.
  auto r = (*pool)->with_reader(5, [](auto&) -> std::expected<Pod5Read, Pod5FileError> { return Pod5Read{}; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Feather reader pool error: Invalid file id: 5");
}

// Many workers fetching random reads of several files at once (run under a sanitizer build
// to check for races).
TEST(Pod5DatasetThreadSafe, ConcurrentWorkersGetExactSignals) {
  TempDir dir;
  std::vector<std::filesystem::path> paths;
  std::vector<ReadWithSignal> all;
  for (std::uint32_t f = 0; f < 3; ++f) {
    // Ids do not overlap between files (0 to 19, 20 to 39, 40 to 59), so each expected signal has
    // exactly one source.
    auto reads = reads_of(f * 20, 20, f);
    paths.push_back(pod5_file(dir, "f" + std::to_string(f) + ".pod5", reads));
    all.insert(all.end(), reads.begin(), reads.end());
  }
  constexpr int kWorkers = 6;
  auto dataset = Pod5DatasetThreadSafe::open(paths, kWorkers);
  ASSERT_TRUE(dataset.has_value()) << dataset.error().message();
  // An ASSERT inside a worker would leave only its lambda, so mismatches are counted and checked
  // after the join.
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      // A generator per worker avoids sharing one between threads, and the fixed seed repeats the
      // same sequence of requests on each run.
      std::mt19937 rng(static_cast<unsigned>(w));
      for (int k = 0; k < 150; ++k) {
        const auto& expected = all[rng() % all.size()];
        auto read = dataset->get_read(expected.read.read_id);
        if (!read || *read->signal != expected.samples) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The upper limit is 2 * 6 = 12 idle readers, however the requests interleave.
  EXPECT_LE(dataset->idle_readers(), 2u * kWorkers);
}

// Without an index, a listed row past the table is found when the read is fetched.
TEST(Pod5DatasetThreadSafe, RowsPastTheSignalTableFailTheRead) {
  TempDir dir;
  auto parts = make_parts(reads_of(0, 3, 1), {.chunk_samples = 0, .signal_batch_rows = 2});
  auto with_row = [&](std::uint64_t row) {
    // Each case changes its own copy, so one bad row does not carry over into the next file.
    auto p = parts;
    p.reads[2].signal_rows = {row};
    return dir.file("row" + std::to_string(row) + ".pod5", build_container(container_of(p)));
  };
  struct Case {
    std::uint64_t row;
    std::string message;
  };
  // Three reads of one row each, two rows per batch, give batches of 2 and 1 rows. Row 3 falls in
  // batch 3 / 2 = 1 at position 3 % 2 = 1, past that batch's single row. Row 6 asks for batch 6 /
  // 2 = 3, which does not exist, so the failure comes from the feather reader instead.
  const std::vector<Case> cases = {
      {3, "Pod5File error: Signal table error: Signal index out of bounds (1 with length 1"},
      {6, "Pod5File error: Feather reader error: Index out of bounds: 3"},
  };
  for (const auto& c : cases) {
    auto dataset = Pod5DatasetThreadSafe::open({with_row(c.row)}, 1);
    ASSERT_TRUE(dataset.has_value()) << dataset.error().message();
    auto read = dataset->get_read(synthetic_id(2));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), c.message);
  }
}
