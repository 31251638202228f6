// The align Parquet writer: row groups per batch, footer metadata, states and failures.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "alignment/core/loader/bam.hpp"
#include "alignment/execute/output/output_writer_arrow.hpp"
#include "columnar/parquet_metadata.hpp"
#include "columnar/parquet_reader.hpp"
#include "quorvel_testing/temp_dir.hpp"

namespace fs = std::filesystem;
using alignment::OutputData;
using alignment::OutputError;
using alignment::OutputWriterArrow;
using alignment::execute::OutputConfig;
using alignment::execute::WhichToAlign;

namespace {

// Level 1 carries maps without sequences or signal, level 2 adds the sequences and level 3 the
// signal as well.
OutputConfig config(WhichToAlign type, int level) { return OutputConfig{type, level >= 2, level >= 3}; }

// Everything that varies depends on i, so a row can be traced back to its record: record 4 is
// "read-4", starts at 104 and is reversed, because 4 % 3 is 1. The same i and length always give
// the same signal.
OutputData record(const OutputConfig& cfg, int i, std::size_t signal_len = 64) {
  alignment::core::loader::BamRead read;
  read.query_sequence = "ACGT";
  read.mapped = true;
  read.reference_name = "chr1";
  read.reference_start = 100 + i;
  read.reference_seq = "ACG";
  read.is_reverse = i % 3 == 1;
  // A pseudo-random signal, so that compression cannot shrink a long one much.
  std::vector<std::int16_t> signal(signal_len);
  // The unsigned arithmetic wraps around by definition, so the sequence is the same on every
  // platform. The samples come from the upper 16 bits, as the low bits of this kind of generator
  // repeat after short periods.
  std::uint32_t state = 12345u + static_cast<std::uint32_t>(i);
  for (auto& v : signal) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<std::int16_t>(state >> 16);
  }
  return OutputData::from_parts(cfg, "read-" + std::to_string(i), OutputData::Map{0, 3, 9, 12, 20},
                                OutputData::Map{3, 9, 12, 20}, read, signal);
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The footer of a complete Parquet file.
columnar::parquet::FileMetaData footer(const fs::path& path) {
  // Reads the file from its end: the last 4 bytes are the magic, the 4 before them the footer's
  // length, and the footer lies just ahead of those. In a file of 1000 bytes with a footer of 200,
  // it starts at 1000 - 8 - 200 = 792. Two magics and the length make 12 bytes the least possible
  // size.
  const auto bytes = read_bytes(path);
  EXPECT_GE(bytes.size(), 12u);
  EXPECT_EQ(std::memcmp(bytes.data(), "PAR1", 4), 0);
  EXPECT_EQ(std::memcmp(bytes.data() + bytes.size() - 4, "PAR1", 4), 0);
  std::uint32_t len = 0;
  // Parquet stores the length in little-endian order and the bytes are copied as they are, so this
  // relies on a little-endian host.
  std::memcpy(&len, bytes.data() + bytes.size() - 8, 4);
  auto meta = columnar::parquet::decode_file_metadata(
      std::span<const std::uint8_t>(bytes.data() + bytes.size() - 8 - len, len));
  EXPECT_TRUE(meta.has_value());
  return meta ? *meta : columnar::parquet::FileMetaData{};
}

class TempDir : public quorvel_testing::TempDir {
 public:
  TempDir() : quorvel_testing::TempDir("quorvel_parquet_test") {}
};

}  // namespace

// Writes each case through the writer, then checks the result twice: the raw footer for row
// groups, codec and statistics, and the reader for the values themselves.
TEST(AlignParquet, OneRowGroupPerBatchAndTheRemainderLast) {
  struct Case {
    std::uint64_t batch_size;
    int records;
    std::vector<std::int64_t> groups;
  };
  // Ten records in batches of 4 leave a last group of 2. Five in a batch of 5 must not add an
  // empty group after the full one, and no records at all must still give a readable file with no
  // groups.
  const Case cases[] = {{4, 10, {4, 4, 2}}, {1, 3, {1, 1, 1}}, {5, 5, {5}}, {7, 0, {}}};
  TempDir dir;
  for (const auto& c : cases) {
    // The cases share one directory and overwriting is off, so each needs its own batch size to
    // get its own file name.
    const auto path = dir / ("b" + std::to_string(c.batch_size) + ".parquet");
    const auto cfg = config(WhichToAlign::Both, 3);
    auto writer = OutputWriterArrow::create(path, false, c.batch_size, cfg);
    ASSERT_TRUE(writer.has_value()) << writer.error().message();
    for (int i = 0; i < c.records; ++i) ASSERT_TRUE(writer->write_record(record(cfg, i)).has_value());
    ASSERT_TRUE(writer->finalize().has_value());
    EXPECT_EQ(writer->unwritten_records(), 0u);
    // Complete, but under its name only once committed.
    EXPECT_FALSE(fs::exists(path));
    ASSERT_TRUE(writer->commit().has_value());

    const auto meta = footer(path);
    std::vector<std::int64_t> groups;
    for (const auto& g : meta.row_groups) groups.push_back(g.num_rows);
    EXPECT_EQ(groups, c.groups) << "batch size " << c.batch_size;
    EXPECT_EQ(meta.num_rows, c.records);
    ASSERT_EQ(meta.key_value_metadata.size(), 1u);
    EXPECT_EQ(meta.key_value_metadata[0].key, "ARROW:schema");
    for (const auto& g : meta.row_groups) {
      ASSERT_EQ(g.columns.size(), 9u);  // one leaf column per field
      for (const auto& chunk : g.columns) {
        ASSERT_TRUE(chunk.meta_data.has_value());
        EXPECT_EQ(chunk.meta_data->codec, columnar::parquet::CompressionCodec::Snappy);
        EXPECT_TRUE(chunk.meta_data->statistics.has_value());
      }
    }

    // The last column holds each record's strand, across the row groups.
    auto reader = columnar::parquet::ParquetReader::open(path);
    ASSERT_TRUE(reader.has_value()) << reader.error().message();
    const auto& fields = reader->schema()->fields();
    ASSERT_EQ(fields.back()->name, "is_reverse");
    EXPECT_EQ(fields.back()->type->id(), columnar::TypeId::Bool);
    EXPECT_FALSE(fields.back()->nullable);
    std::vector<bool> strands;
    for (std::size_t g = 0; g < reader->num_row_groups(); ++g) {
      auto batch = reader->read_row_group(g);
      ASSERT_TRUE(batch.has_value()) << batch.error().message();
      auto column = columnar::BooleanArray::make(batch->column(batch->num_columns() - 1));
      ASSERT_TRUE(column.has_value());
      for (std::int64_t i = 0; i < column->length(); ++i) strands.push_back(column->value(i));
    }
    std::vector<bool> expected;
    // The same rule as in record(). With ten records in batches of 4, rows 1, 4 and 7 are
    // reversed: one in the first group and two in the second, so lost or reordered groups would
    // change the sequence.
    for (int i = 0; i < c.records; ++i) expected.push_back(i % 3 == 1);
    EXPECT_EQ(strands, expected) << "batch size " << c.batch_size;
  }
}

TEST(AlignParquet, StatesOfTheWriter) {
  TempDir dir;
  const auto path = dir / "states.parquet";
  const auto cfg = config(WhichToAlign::Query, 1);
  std::ofstream(path) << "old";
  auto refused = OutputWriterArrow::create(path, false, 10, cfg);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "File " + path.string() + " already exists and overwrite is not specified.");

  auto writer = OutputWriterArrow::create(path, true, 10, cfg);
  ASSERT_TRUE(writer.has_value());
  // A record of the wrong shape is refused without failing the writer: the next write succeeds,
  // and the footer counts 1 row at the end.
  auto wrong = writer->write_record(record(config(WhichToAlign::Both, 1), 0));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(),
            "Invalid output schema: OutputData type Discriminant(2) does not match writer OutputSchema "
            "OutputConfig { alignment_type: Query, include_sequences: false, include_signal: false }");
  ASSERT_TRUE(writer->write_record(record(cfg, 1)).has_value());
  ASSERT_TRUE(writer->finalize().has_value());
  for (auto later : {writer->write_record(record(cfg, 2)), writer->flush(), writer->finalize()}) {
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().kind(), OutputError::Kind::AlreadyFinalized);
  }
  // Overwriting keeps the old file whole until the new one replaces it.
  std::ifstream old_file(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old_file), {}), "old");
  ASSERT_TRUE(writer->commit().has_value());
  EXPECT_EQ(footer(path).num_rows, 1);

  auto no_dir = OutputWriterArrow::create(dir / "missing" / "x.parquet", false, 1, cfg);
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().kind(), OutputError::Kind::FileCreation);
}

// The child lowers its own file-size limit, which must not touch the parent, and answers with a
// different exit code for each check.
TEST(AlignParquet, AFailedRowGroupFailsTheWriterAndFinalize) {
  TempDir dir;
  const auto path = dir / "limited.parquet";
  const auto cfg = config(WhichToAlign::Query, 3);
  // In a child with a file-size limit: the leading magic fits, the first row group (several
  // MiB, more than the file layer buffers) does not.
  constexpr std::size_t kLong = 1 << 20;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Without this the signal would end the child at the first write beyond the limit, before the
    // writer could return its error.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit rl{64, 64};
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(10);
    {
      // The inner block makes the writer's destructor run before _exit, which would skip it; the
      // parent relies on that when it expects an empty directory.
      auto writer = OutputWriterArrow::create(path, false, 2, cfg);
      if (!writer) ::_exit(11);
      if (!writer->write_record(record(cfg, 0, kLong)).has_value()) ::_exit(12);
      // The first record only waits in the batch of two, so nothing has been written for it and no
      // error can show yet.
      if (writer->unwritten_records() != 1) ::_exit(17);
      auto failed = writer->write_record(record(cfg, 1, kLong));  // fills the batch: the row group fails
      if (failed.has_value()) ::_exit(13);
      if (failed.error().kind() != OutputError::Kind::ArrowError) ::_exit(14);
      // The lost batch is reported again by every later call, finalize included.
      auto later = writer->write_record(record(cfg, 2));
      // This record has the right shape and is short, so the refusal can only come from the
      // failure the writer remembers. Comparing the whole error shows that it is the original one.
      if (later.has_value() || !(later.error() == failed.error())) ::_exit(15);
      auto fin = writer->finalize();
      if (fin.has_value() || !(fin.error() == failed.error())) ::_exit(16);
      // The first record was taken and is lost with its batch; the second was refused.
      if (writer->unwritten_records() != 1) ::_exit(18);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The writer, never committed, took its incomplete file with it.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}
