// The reader on real POD5 files from the shared data folder (skipped when it is absent).

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "pod5_reader_api/dataset.hpp"
#include "pod5_reader_api/dataset_thread_safe.hpp"
#include "pod5_reader_api/file.hpp"
#include "quorvel_testing/shared_data.hpp"

using pod5::Pod5Dataset;
using pod5::Pod5DatasetThreadSafe;
using pod5::Pod5File;

namespace {

// A path below the shared data folder and the number of reads that file must hold.
struct Expected {
  const char* file;
  std::size_t reads;
};

// Holds the id list, streaming and lookup of one file against each other. A failed ASSERT leaves
// only this function, so the caller's loop still goes on to the next file.
void check_file(const std::filesystem::path& path, std::size_t expected_reads) {
  auto file = Pod5File::open(path);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_EQ(file->read_ids().size(), expected_reads);
  EXPECT_GT(file->signal_chunk_size(), 0u);

  // Streaming: every read once, each with its full signal.
  auto it = file->iter_reads();
  ASSERT_TRUE(it.has_value()) << it.error().message();
  // The set finds repeats through the bool that insert returns. The map keeps a copy of every
  // signal for the lookup pass, so memory use grows with the whole file.
  std::set<pod5::Uuid> streamed;
  std::map<pod5::Uuid, std::vector<std::int16_t>> signals;
  while (auto item = it->next()) {
    ASSERT_TRUE(item->has_value()) << (*item).error().message();
    // The reference points into item, which lives for one pass of the loop; whatever is needed
    // later must be copied.
    const pod5::Pod5Read& read = **item;
    ASSERT_TRUE(read.signal.has_value());
    ASSERT_TRUE(read.num_samples.has_value());
    // The stated count must match the samples decoded, so a chunk left out or joined twice would
    // show here.
    EXPECT_EQ(read.signal->size(), *read.num_samples);
    EXPECT_TRUE(read.calibration_offset.has_value());
    EXPECT_TRUE(read.calibration_scale.has_value());
    EXPECT_TRUE(streamed.insert(read.read_id).second) << "read yielded twice: " << read.read_id_string();
    signals[read.read_id] = *read.signal;
  }
  // The set holds distinct ids, so a read left out is noticed even if another one came twice.
  EXPECT_EQ(streamed.size(), expected_reads);

  // Lookup by id gives the same signal as streaming.
  for (const auto& id : file->read_ids()) {
    auto read = file->get(id);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(read->read_id_string().size(), 36u);
    // For an id that was not streamed, operator[] supplies an empty signal, which then fails
    // against the real one.
    EXPECT_EQ(*read->signal, signals[id]) << read->read_id_string();
  }
}

}  // namespace

TEST(RealData, ReadableFilesOpenStreamAndLookUp) {
  // The counts describe the contents of these very files and must change along with them.
  const Expected files[] = {
      {"rna002/wt1.pod5", 6},
      {"rna002/kd2.pod5", 6},
      {"dna_r10/can_reads.pod5", 14},
      {"pod5/single_na24385.pod5", 1},
  };
  for (const auto& f : files) {
    // Names the file in failures raised inside check_file, whose own messages do not give the
    // path.
    SCOPED_TRACE(f.file);
    auto path = quorvel_testing::shared_data_file(f.file);
    if (!path) QUORVEL_SKIP_FOR_ABSENT_SHARED_DATA("shared data file " + std::string(f.file));
    check_file(*path, f.reads);
  }
}

TEST(RealData, SingleReadHasItsKnownLength) {
  QUORVEL_REQUIRE_SHARED_FILE(path, "pod5/single_na24385.pod5");
  auto file = Pod5File::open(path);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  // Has to be an ASSERT, since the next line takes element 0.
  ASSERT_EQ(file->read_ids().size(), 1u);
  auto read = file->get(file->read_ids()[0]);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->signal->size(), 47062u);
}

// Uses signal_rows to see how reads were pieced together: more than one row means that the signal
// was split over several chunks. Three reads of this file must be of that kind.
TEST(RealData, MultiChunkReadsAreJoinedInChunkOrder) {
  QUORVEL_REQUIRE_SHARED_FILE(path, "rna002/kd2.pod5");
  auto file = Pod5File::open(path);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  auto it = file->iter_reads();
  ASSERT_TRUE(it.has_value());
  // Reads come in the order in which their last signal row occurs: signal_rows' maxima rise.
  std::uint64_t last = 0;
  // The first read has no forerunner, and its last row may be 0, which is not greater than the
  // starting value of last. The flag leaves out that one comparison.
  bool first = true;
  int multi = 0;
  while (auto item = it->next()) {
    ASSERT_TRUE(item->has_value()) << (*item).error().message();
    const auto& rows = (*item)->signal_rows;
    // Reads with rows {0, 1}, {2} and {3, 4} end at 1, 2 and 4, which rises. An equal end fails
    // too, as two reads would then share a row.
    const std::uint64_t end = *std::max_element(rows.begin(), rows.end());
    if (!first) {
      EXPECT_GT(end, last);
    }
    first = false;
    last = end;
    multi += rows.size() > 1 ? 1 : 0;
  }
  EXPECT_EQ(multi, 3);
}

// Opens each refused file in three ways. Pod5File gives the plain message, and a dataset that
// refuses the file puts its own prefix in front of it.
TEST(RealData, RejectedFilesFailWithTheirErrors) {
  struct Case {
    const char* file;
    const char* message;
  };
  const Case cases[] = {
      {"pod5/filtered.pod5", "Run info error: Expected 1 row in chunk, found 2"},
      {"pod5/reads_table_22_columns.pod5", "Reads table error: Invalid chunk structure: expected 21 arrays, got 22"},
      // Its run-information batch holds four rows.
      {"dna_r10/duplex_reads.pod5", "Run info error: Expected 1 row in chunk, found 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto path = quorvel_testing::shared_data_file(c.file);
    if (!path) QUORVEL_SKIP_FOR_ABSENT_SHARED_DATA("shared data file " + std::string(c.file));
    // gtest allows one stdout capture at a time, so it is ended before an ASSERT can leave the
    // test.
    testing::internal::CaptureStdout();
    auto file = Pod5File::open(*path);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(file.has_value());
    if (std::string(c.message).starts_with("Run info")) {
      // The first 40 characters end with the word chunk; the row count after it is covered by the
      // message check below.
      EXPECT_EQ(out.substr(0, 40), "Warning: Expected 1 row in RunInfo chunk");
    }
    EXPECT_EQ(file.error().message(), c.message);
    auto dataset = Pod5Dataset::open({*path});
    ASSERT_FALSE(dataset.has_value());
    EXPECT_EQ(dataset.error().message(), std::string("Pod5File error: ") + c.message);
    // The thread-safe dataset does not read the run-information table: only the reads table
    // can make it refuse a file.
    auto shared = Pod5DatasetThreadSafe::open({*path}, 2);
    if (std::string(c.message).starts_with("Run info")) {
      ASSERT_TRUE(shared.has_value()) << shared.error().message();
      ASSERT_FALSE(shared->read_ids().empty());
      // One lookup shows that the accepted file can be read from, not just listed.
      auto read = shared->get_read(shared->read_ids().front());
      EXPECT_TRUE(read.has_value()) << read.error().message();
    } else {
      ASSERT_FALSE(shared.has_value());
      EXPECT_EQ(shared.error().message(), std::string("Pod5File error: ") + c.message);
    }
  }
}

// Uses each dataset as a check on the other: same ids, same fields, same samples. The 12 reads are
// the 6 of each file, as counted in the first test.
TEST(RealData, DatasetsFindEveryReadOfSeveralFiles) {
  QUORVEL_REQUIRE_SHARED_FILE(wt1, "rna002/wt1.pod5");
  QUORVEL_REQUIRE_SHARED_FILE(kd2, "rna002/kd2.pod5");
  auto single = Pod5Dataset::open({wt1, kd2});
  ASSERT_TRUE(single.has_value()) << single.error().message();
  auto shared = Pod5DatasetThreadSafe::open({wt1, kd2}, 2);
  ASSERT_TRUE(shared.has_value()) << shared.error().message();
  EXPECT_EQ(single->n_files(), 2u);
  EXPECT_EQ(single->n_reads(), 12u);
  EXPECT_EQ(shared->n_reads(), 12u);
  for (const auto& id : shared->read_ids()) {
    auto a = single->get_read(id);
    auto b = shared->get_read(id);
    ASSERT_TRUE(a.has_value()) << a.error().message();
    ASSERT_TRUE(b.has_value()) << b.error().message();
    EXPECT_EQ(a->read_id, b->read_id);
    EXPECT_EQ(a->signal_rows, b->signal_rows);
    EXPECT_EQ(a->num_samples, b->num_samples);
    EXPECT_EQ(a->calibration_scale, b->calibration_scale);
    EXPECT_EQ(*a->signal, *b->signal);
  }
}
