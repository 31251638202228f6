/*
 * Tests Pod5File from opening a file on disk to fetching single reads with their signal. Files are
 * built from synthetic reads in a temporary directory, either directly or through parts and a
 * container spec that a test can alter before the bytes are written. Damage to the layout, the
 * embedded ranges or the signal row numbers fails the opening. Damage confined to one read shows
 * only when get is called for it, and the other reads stay available.
 */
#include "pod5_reader_api/file.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "columnar/ipc_writer.hpp"

#include "core/footer.hpp"
#include "support/pod5_writer.hpp"
#include "support/vbz_encoder.hpp"

using namespace pod5;
using namespace pod5::testing;

namespace {

// With chunks of 1000 samples these reads take 3, 1 and 1 signal rows, numbered 0 to 4. With two
// rows per batch that makes three batches, of 2, 2 and 1 rows.
std::vector<ReadWithSignal> three_reads() {
  return {synthetic_read(1, 2500), synthetic_read(2, 10), synthetic_read(3, 1000)};
}

}  // namespace

TEST(Pod5File, OpensAndGetsEveryReadWithItsSignal) {
  TempDir dir;
  const auto reads = three_reads();
  const auto path = dir.file("a.pod5", build_pod5(reads, {.chunk_samples = 1000, .signal_batch_rows = 2}));
  auto file = Pod5File::open(path);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_EQ(file->path(), path);
  // This size counts the rows of a signal batch, not the 1000 samples of a chunk.
  EXPECT_EQ(file->signal_chunk_size(), 2u);
  ASSERT_EQ(file->read_ids().size(), 3u);
  for (std::size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ(file->read_ids()[i], reads[i].read.read_id);
    auto read = file->get(reads[i].read.read_id);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    // The first read has 2500 samples in chunks of 1000, 1000 and 500, and its third chunk lies in
    // the second batch, so this also checks joining across batches.
    EXPECT_EQ(*read->signal, reads[i].samples);
    EXPECT_EQ(read->num_samples, reads[i].samples.size());
    EXPECT_EQ(read->calibration_offset, reads[i].read.calibration_offset);
    EXPECT_EQ(read->column_18, reads[i].read.column_18);
    EXPECT_EQ(read->column_19, reads[i].read.column_19);
    // A second fetch reads the signal again and gives the same record.
    auto again = file->get(reads[i].read.read_id);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->signal, read->signal);
  }
  auto missing = file->get(synthetic_id(99));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Read not found: " + uuid::format(synthetic_id(99)));
}

namespace {

// Opens the file built from `parts` after `change` has altered its container.
std::expected<Pod5File, Pod5FileError> open_changed(const TempDir& dir, const Pod5Parts& parts,
                                                    const std::function<void(ContainerSpec&)>& change = {}) {
  auto spec = container_of(parts);
  // Calling an empty std::function throws, so the default argument has to be tested for first.
  if (change) change(spec);
  // The counter gives each file its own name, so repeated calls with one directory do not
  // overwrite a file that is still open.
  static int counter = 0;
  return Pod5File::open(dir.file("f" + std::to_string(counter++) + ".pod5", build_container(spec)));
}

std::vector<std::uint8_t> reads_ipc_with_extra_column(const Pod5Parts& parts) {
  auto batch = reads_batch(parts.reads, parts.reads);
  auto cols = batch.columns();
  // Repeating an existing column gives the extra one the right row count, and its field below
  // takes the same type, so the batch is well formed and only the column count of 22 is wrong.
  cols.push_back(cols[2]);
  auto fields = batch.schema()->fields();
  fields.push_back(columnar::field("extra", cols[2]->type));
  return ipc_file({*columnar::RecordBatch::make(columnar::schema(fields), cols)});
}

}  // namespace

TEST(Pod5File, OpeningErrors) {
  TempDir dir;
  const auto parts = make_parts(three_reads(), {.chunk_samples = 1000, .signal_batch_rows = 2});
  struct Case {
    const char* name;
    std::function<void(ContainerSpec&)> change;
    std::string message;
  };
  // The tables are in the order run information, reads, signal. Retyping or erasing one makes its
  // lookup fail, while the overrides change only the range recorded in the footer. An offset of
  // INT64_MAX - 4 overflows when a length above 4 is added, and offset 0 lands on the container
  // signature, whose first six bytes appear in the message.
  const std::vector<Case> cases = {
      {"no run-information entry", [](auto& s) { s.tables.erase(s.tables.begin()); },
       "Footer error: Could not file embedded file of type: Unknown"},
      {"no reads table", [](auto& s) { s.tables[1].content_type = 2; },
       "Footer error: Could not file embedded file of type: ReadsTable"},
      {"no signal table", [](auto& s) { s.tables[2].content_type = 3; },
       "Footer error: Could not file embedded file of type: SignalTable"},
      {"signal table without batches",
       [](auto& s) { s.tables[2].bytes = *columnar::ipc::write_ipc_file(signal_schema(), {}); },
       "Could not determine the chunk size for the signal table"},
      {"22 reads columns", [&](auto& s) { s.tables[1].bytes = reads_ipc_with_extra_column(parts); },
       "Reads table error: Invalid chunk structure: expected 21 arrays, got 22"},
      {"negative embedded offset", [](auto& s) { s.tables[1].offset_override = -8; },
       "Feather reader error: Embedded feather reader error: IO error: invalid embedded range"},
      {"negative embedded length", [](auto& s) { s.tables[2].length_override = -1; },
       "Feather reader error: Embedded feather reader error: IO error: invalid embedded range"},
      {"range past the end of the file", [](auto& s) { s.tables[2].length_override = 1 << 30; },
       "Feather reader error: Embedded feather reader error: IO error: embedded range"},
      {"offset near the 64-bit limit", [](auto& s) { s.tables[2].offset_override = INT64_MAX - 4; },
       "Feather reader error: Embedded feather reader error: IO error: embedded range"},
      {"range shorter than the Arrow magic", [](auto& s) { s.tables[0].length_override = 4; },
       "Feather reader error: IO error: "},
      {"range not at an Arrow file", [](auto& s) { s.tables[0].offset_override = 0; },
       "Feather reader error: Arrow error: Invalid Arrow magic bytes: [139, 80, 79, 68, 13, 10]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    // Whatever the opening prints is captured and dropped. The capture ends before the assertions,
    // because a failing ASSERT leaves the test at once and would keep stdout captured.
    auto file = open_changed(dir, parts, c.change);
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(file.has_value());
    EXPECT_TRUE(file.error().message().starts_with(c.message)) << file.error().message();
  }
}

// Signal row numbers come from the reads table: one beyond the signal table's real rows fails
// the opening instead of sizing an index from it.
TEST(Pod5File, SignalRowBeyondTheTableFailsTheOpening) {
  TempDir dir;
  // The table has rows 0 to 4, so 5 is the first invalid number. UINT64_MAX is the value for which
  // computing a size as row + 1 would wrap to zero.
  for (std::uint64_t row : {std::uint64_t{5}, std::uint64_t{1} << 40, UINT64_MAX}) {
    SCOPED_TRACE(row);
    // The parts are rebuilt on each pass, so that just one bad row is present at a time.
    auto parts = make_parts(three_reads(), {.chunk_samples = 1000, .signal_batch_rows = 2});
    parts.reads[1].signal_rows.push_back(row);
    auto file = open_changed(dir, parts);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().message(),
              "Signal table index error: Invalid index '" + std::to_string(row) + "' with row_to_id index of length 5");
  }
}

TEST(Pod5File, GetErrorsLeaveTheFileUsable) {
  TempDir dir;
  auto reads = three_reads();
  // Two reads without signal rows: one states zero samples and is valid, the other claims 12 and
  // must fail the length check.
  auto empty = synthetic_read(4, 0);
  empty.read.num_samples = 0;
  auto empty_claiming = synthetic_read(5, 0);
  empty_claiming.read.num_samples = 12;
  reads.push_back(empty);
  reads.push_back(empty_claiming);
  auto parts = make_parts(reads, {.chunk_samples = 1000, .signal_batch_rows = 2});
  const Uuid a = parts.reads[0].read_id, b = parts.reads[1].read_id, c = parts.reads[2].read_id;
  // Read a had rows 0 to 2 and now lists row 3, which carries the id of b. All row numbers are
  // still in range, so the file opens and the mismatch appears only when get compares the ids.
  std::swap(parts.reads[0].signal_rows, parts.reads[1].signal_rows);  // a lists b's row and vice versa
  parts.reads[2].num_samples.reset();
  auto file = open_changed(dir, parts);
  ASSERT_TRUE(file.has_value()) << file.error().message();

  struct Case {
    Uuid id;
    std::string message;
  };
  const std::vector<Case> cases = {
      {a, "Id mismatch for signal chunk: " + uuid::format(b) + " vs. " + uuid::format(a) + " (expected)"},
      {c, "Pod5Read error: Field 'num_samples' is missing or null"},
      {empty_claiming.read.read_id, "Signal length mismatch: 0 vs. 12 (expected)"},
  };
  for (const auto& k : cases) {
    auto read = file->get(k.id);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), k.message);
  }
  // This lookup succeeds after three failed ones on the same object, and a read with no rows gives
  // an empty signal instead of an error.
  auto no_rows = file->get(empty.read.read_id);
  ASSERT_TRUE(no_rows.has_value()) << no_rows.error().message();
  EXPECT_TRUE(no_rows->signal->empty());
}

TEST(Pod5File, DuplicateReadIdKeepsTheLaterRow) {
  TempDir dir;
  auto reads = three_reads();
  // The twin shares the id of the first read but differs in signal length and column_2, so the
  // result shows which of the two rows the lookup used.
  auto twin = reads[0];
  twin.samples.resize(30);
  twin.read.column_2 = 77;
  reads.push_back(twin);
  auto file = Pod5File::open(dir.file("dup.pod5", build_pod5(reads, {.chunk_samples = 1000, .signal_batch_rows = 2})));
  ASSERT_TRUE(file.has_value()) << file.error().message();
  // The list of ids keeps both occurrences; only the lookup by id settles on one row.
  ASSERT_EQ(file->read_ids().size(), 4u);
  EXPECT_EQ(file->read_ids()[0], file->read_ids()[3]);
  auto read = file->get(twin.read.read_id);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->column_2, 77u);
  EXPECT_EQ(*read->signal, twin.samples);
}

TEST(Pod5File, ReadsWithoutSignalRowsStillOpen) {
  TempDir dir;
  auto r = synthetic_read(1, 0);
  r.read.num_samples = 0;
  auto file = Pod5File::open(dir.file("none.pod5", build_pod5({r})));
  ASSERT_TRUE(file.has_value()) << file.error().message();
  // With no signal rows at all the size is zero and the file still opens, unlike the signal table
  // without batches in OpeningErrors.
  EXPECT_EQ(file->signal_chunk_size(), 0u);
  auto read = file->get(r.read.read_id);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_TRUE(read->signal->empty());
}
