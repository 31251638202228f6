// `quorvel reformat` run as a process on align output of real reads: every strategy and shape,
// both output formats, single- and multi-threaded runs, signal from the file or from POD5; and
// the exit statuses of configuration and run errors, on generated reads.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "columnar/array.hpp"
#include "columnar/builder.hpp"
#include "columnar/parquet_metadata.hpp"
#include "columnar/parquet_reader.hpp"
#include "columnar/parquet_writer.hpp"
#include "columnar/types.hpp"
#include "quorvel_testing/run_command.hpp"
#include "quorvel_testing/shared_data.hpp"
#include "quorvel_testing/temp_dir.hpp"
#include "support/example_reads.hpp"

namespace fs = std::filesystem;

namespace {

using quorvel_testing::lines_of;
using quorvel_testing::read_file;
using quorvel_testing::RunResult;

// Runs the executable with the arguments (standard input closed) in `dir`.
RunResult run_quorvel(const fs::path& dir, const std::vector<std::string>& args) {
  // The run's working folder is `dir`, so a relative "-o" name or log path in the tests lands
  // there, while input files are given by absolute path.
  return quorvel_testing::run_command(dir, QUORVEL_EXECUTABLE, args);
}

// The rows of a TSV file after its header, sorted (multi-threaded runs write in any order).
std::vector<std::string> sorted_tsv_rows(const fs::path& path) {
  // Only the first line is dropped, so a file with nothing but its header gives an empty list, and
  // so does a file with no lines at all. Duplicates stay in the sorted list, so a row written
  // twice by a multi-threaded run still shows as a difference.
  auto lines = lines_of(read_file(path));
  if (!lines.empty()) lines.erase(lines.begin());
  std::ranges::sort(lines);
  return lines;
}

// The header and the (read id, start index, region) of every Parquet row, sorted.
struct ParquetContent {
  // In the order of the schema, so index 3 is the first column after the three key columns.
  std::vector<std::string> columns;
  // The comparison of Parquet outputs rests on these three values; the other columns are compared
  // by name and not by content.
  std::vector<std::tuple<std::string, std::uint64_t, std::string>> keys;
};

// It returns a value, so it cannot use the ASSERT macros, which need a void function. It records a
// failure with EXPECT and returns what it has gathered so far; the test goes on with that partial
// content but is already marked as failed.
ParquetContent parquet_content(const fs::path& path) {
  ParquetContent content;
  auto reader = columnar::parquet::ParquetReader::open(path);
  EXPECT_TRUE(reader.has_value()) << path;
  if (!reader) return content;
  for (const auto& field : reader->schema()->fields()) content.columns.push_back(field->name);
  for (std::size_t g = 0; g < reader->num_row_groups(); ++g) {
    auto batch = reader->read_row_group(g);
    EXPECT_TRUE(batch.has_value());
    if (!batch) return content;
    // The key columns are taken by position, not by name. A column that cannot be viewed as the
    // expected type ends the reading here, before its values are touched.
    auto ids = columnar::StringArray::make(batch->column(0));
    auto starts = columnar::UInt64Array::make(batch->column(1));
    auto regions = columnar::StringArray::make(batch->column(2));
    EXPECT_TRUE(ids && starts && regions);
    if (!ids || !starts || !regions) return content;
    for (std::int64_t i = 0; i < batch->num_rows(); ++i) {
      content.keys.emplace_back(std::string(ids->value(i)), starts->value(i), std::string(regions->value(i)));
    }
  }
  // Tuples sort by read id, then start index, then region, which removes the order in which the
  // worker threads happened to write the rows.
  std::ranges::sort(content.keys);
  return content;
}

// Align output of the rna002 wt1 reads, made once for all tests: reference and query maps,
// with the signal stored ("full") and without it ("nosignal"). Theil-Sen rescaling is made
// reproducible so that both files hold the same maps.
class ReformatE2E : public ::testing::Test {
 protected:
  // SetUp refers to these by index, so a change of order here must be made there too.
  static constexpr const char* kRequired[] = {"rna002/wt1.bam", "rna002/wt1.pod5", "rna002/rna002_5mer_levels_v1.txt",
                                              "rna002/kd2.pod5", "rna002/test_reference.fa"};

  // Leaves `ready_` false in two cases: a shared file is missing (then `dir_` and `setup_error_`
  // stay empty), or an align run failed (then `setup_error_` holds its standard error). SetUp
  // turns either into a result for each test.
  static void SetUpTestSuite() {
    for (const char* file : kRequired) {
      if (!quorvel_testing::shared_data_file(file)) return;
    }
    const fs::path data = quorvel_testing::shared_data_file("rna002/wt1.bam")->parent_path();
    pod5_ = data / "wt1.pod5";
    other_pod5_ = data / "kd2.pod5";
    std::ifstream fasta(data / "test_reference.fa");
    std::string header;
    std::getline(fasta, header);
    // Takes the name between ">" and the first blank. For ">chr1 test", the blank is at 5, so
    // substr(1, 4) gives "chr1". With no blank the count is still huge and the rest of the line is
    // taken.
    ref_name_ = header.substr(1, header.find_first_of(" \t") - 1);

    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/quorvel_reformat_e2e_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    for (const auto& [name, level] : {std::pair{"full.parquet", "3"}, std::pair{"nosignal.parquet", "2"}}) {
      const auto r = run_quorvel(dir_, {"align", "-b", (data / "wt1.bam").string(), "-p", pod5_.string(), "-k",
                                        (data / "rna002_5mer_levels_v1.txt").string(), "-o", name, "--rna", "-a",
                                        "both", "-l", level, "-t", "1", "--rescale-max-len", "0"});
      if (r.status != 0) {
        setup_error_ = r.err;
        return;
      }
    }
    // Reached once both align runs have succeeded, so a test never starts with only one of the two
    // files made.
    ready_ = true;
  }
  static void TearDownTestSuite() {
    // `dir_` is empty when a shared file was missing, and then there is nothing to remove. The
    // error code keeps a failed removal from throwing out of the teardown.
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  // The shared files are required before `ready_` is looked at: a missing file also leaves
  // `ready_` false, and would otherwise be reported as a failed align with an empty reason.
  void SetUp() override {
    QUORVEL_REQUIRE_SHARED_FILE(bam, kRequired[0]);
    QUORVEL_REQUIRE_SHARED_FILE(pod5, kRequired[1]);
    QUORVEL_REQUIRE_SHARED_FILE(kmers, kRequired[2]);
    QUORVEL_REQUIRE_SHARED_FILE(kd2, kRequired[3]);
    QUORVEL_REQUIRE_SHARED_FILE(fasta, kRequired[4]);
    ASSERT_TRUE(ready_) << "align failed: " << setup_error_;
    // A folder named after the test keeps equal output names in different tests apart. It lies in
    // `dir_`, so the suite's teardown removes it as well.
    out_ = dir_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(out_);
  }

  RunResult reformat(std::vector<std::string> args) const {
    args.insert(args.begin(), "reformat");
    return run_quorvel(out_, args);
  }
  // Absolute, because the runs start in `out_`, not in `dir_` where the align files are.
  std::string full() const { return (dir_ / "full.parquet").string(); }
  std::string nosignal() const { return (dir_ / "nosignal.parquet").string(); }

  static inline fs::path dir_;
  static inline fs::path pod5_;
  static inline fs::path other_pod5_;
  static inline std::string ref_name_;
  static inline bool ready_ = false;
  static inline std::string setup_error_;
  fs::path out_;
};

// Each case is run with one thread and with four, and the two outputs must agree after sorting.
// TSV rows are compared whole; for Parquet, the column names and the three key columns are
// compared.
TEST_F(ReformatE2E, EveryStrategyAndShapeSameRecordsSingleAndMultiThreaded) {
  struct Case {
    std::vector<std::string> strategy;
    std::string shape;
    std::string ext;
    std::string first_extra_column;  // the column after the three key columns
  };
  const std::vector<Case> cases{
      {{"-s", "stats"}, "melted", "tsv", "base_index"},
      {{"-s", "stats", "--stats", "median", "signal-to-noise"}, "exploded", "tsv", "base_0"},
      {{"-s", "interpolate", "--target-size", "7"}, "melted", "tsv", "base_index"},
      {{"-s", "interpolate", "--target-size", "3"}, "exploded", "tsv", "base_0"},
      {{"-s", "stats"}, "melted", "parquet", "base_index"},
      {{"-s", "stats"}, "exploded", "parquet", "base_0"},
      {{"-s", "stats", "--stats", "dwell", "mean"}, "nested", "parquet", "bases"},
      {{"-s", "interpolate"}, "melted", "parquet", "base_index"},
      {{"-s", "interpolate", "--target-size", "5"}, "exploded", "parquet", "base_0"},
      {{"-s", "interpolate"}, "nested", "parquet", "bases"},
  };
  for (const auto& c : cases) {
    // `strategy[0]` is the flag "-s", so `strategy[1]` is the strategy's name.
    const std::string label = c.strategy[1] + " " + c.shape + " " + c.ext;
    SCOPED_TRACE(label);
    std::vector<fs::path> outputs;
    for (const std::string threads : {"1", "4"}) {
      // The name is built from strategy, shape, threads and extension, such as
      // "stats_melted_1.tsv". Two cases that differ only in "--stats" or "--target-size" would get
      // the same name, and the second run would be refused because its output exists.
      const std::string name = c.strategy[1] + "_" + c.shape + "_" + threads + "." + c.ext;
      // The queue, chunk and batch sizes are small and share no common factor, so their boundaries
      // do not fall together and partly filled batches are likely even with a handful of reads.
      std::vector<std::string> args{"-a", full(), "-o", name, "--alignment-type", "reference", "-m", "GGACT",
                                    "--output-shape", c.shape, "-t", threads, "--queue-size", "7",
                                    "--input-chunk-size", "2", "--output-batch-size", "3"};
      args.insert(args.end(), c.strategy.begin(), c.strategy.end());
      const auto r = reformat(args);
      // It has to be an ASSERT: the comparison below indexes `outputs[0]` and `outputs[1]`, which
      // are there only if both runs got past this line.
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "");
      outputs.push_back(out_ / name);
    }
    if (c.ext == "tsv") {
      const auto single = sorted_tsv_rows(outputs[0]);
      // Without this check two empty outputs would compare equal and the case would pass.
      EXPECT_FALSE(single.empty());
      EXPECT_EQ(single, sorted_tsv_rows(outputs[1]));
      const auto header = lines_of(read_file(outputs[0])).at(0);
      // rfind with position 0 tests whether the header starts with this text. It is a prefix test,
      // so a longer column name that begins with the expected one passes too, whereas the Parquet
      // branch asks for the exact name.
      EXPECT_EQ(header.rfind("read_id\tstart_index_on_read\tregion_of_interest\t" + c.first_extra_column, 0), 0u)
          << header;
    } else {
      const auto single = parquet_content(outputs[0]);
      const auto multi = parquet_content(outputs[1]);
      EXPECT_FALSE(single.keys.empty());
      EXPECT_EQ(single.keys, multi.keys);
      EXPECT_EQ(single.columns, multi.columns);
      // Guards the access to index 3 below: three key columns and at least one more.
      ASSERT_GE(single.columns.size(), 4u);
      EXPECT_EQ(single.columns[3], c.first_extra_column);
    }
  }
}

// The rows made from the stored signal are the reference, and each other source must give the same
// rows. The last run shows that the comparison can tell a wrong signal from the right one.
TEST_F(ReformatE2E, SignalFromFileOrFromPod5GivesTheSameValues) {
  const std::string region = ref_name_ + ":400-420";
  struct Source {
    std::string name;
    std::vector<std::string> args;
  };
  // The runs that take their signal from POD5 pass "--rna", as the align run did; those that use
  // the stored signal do without it.
  const std::vector<Source> sources{
      {"file_1.tsv", {"-a", full(), "-t", "1"}},
      {"pod5_1.tsv", {"-a", nosignal(), "-p", pod5_.string(), "--rna", "-t", "1"}},
      {"pod5_4.tsv", {"-a", nosignal(), "-p", pod5_.string(), "--rna", "-t", "4"}},
      // Given although the file holds the signal: ignored.
      {"file_pod5_1.tsv", {"-a", full(), "-p", pod5_.string(), "-t", "1"}},
  };
  std::vector<std::vector<std::string>> rows;
  for (const auto& s : sources) {
    SCOPED_TRACE(s.name);
    auto args = s.args;
    args.insert(args.end(), {"-o", s.name, "--alignment-type", "reference", "-r", region, "--output-shape", "melted"});
    const auto r = reformat(args);
    ASSERT_EQ(r.status, 0) << r.err;
    rows.push_back(sorted_tsv_rows(out_ / s.name));
  }
  EXPECT_FALSE(rows[0].empty());
  // The loop's trace has ended by now, so the source is named in the message. Rows and sources
  // share their index, because a failed run would have left the test before pushing its rows.
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i], rows[0]) << sources[i].name;

  // Without --rna the POD5 signal keeps its stored orientation and no longer matches.
  const auto r = reformat({"-a", nosignal(), "-p", pod5_.string(), "-o", "dna.tsv", "--alignment-type", "reference",
                           "-r", region, "--output-shape", "melted", "-t", "1"});
  // The wrong orientation is not an error for the tool: the run still exits with 0 and the
  // difference shows in the values alone.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(sorted_tsv_rows(out_ / "dna.tsv"), rows[0]);
}

TEST_F(ReformatE2E, QueryAlignmentWithMotifs) {
  for (const std::string threads : {"1", "4"}) {
    const std::string name = "query_" + threads + ".tsv";
    const auto r = reformat({"-a", full(), "-o", name, "--alignment-type", "query", "-m", "GGACT", "AGACA",
                             "--output-shape", "melted", "-t", threads, "--log-level", "debug", "--log-path",
                             "query_" + threads + ".log"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = sorted_tsv_rows(out_ / name);
    EXPECT_FALSE(rows.empty());
    const std::string log = read_file(out_ / ("query_" + threads + ".log"));
    EXPECT_NE(log.find("\tINFO\t"), std::string::npos);
    EXPECT_NE(log.find("Processing read "), std::string::npos);
    EXPECT_EQ(log.find("\tERROR\t"), std::string::npos) << log;
    if (threads == "4") {
      // Rows are handled by the workers worker0 to worker3 (which ones is up to the queue).
      std::size_t processed = 0;
      // The thread's name is the last tab-separated field before the message. In
      // "...\tworker2\tProcessing read X" the line is cut before "\tProcessing read ", and what
      // follows the last remaining tab is "worker2".
      for (const auto& line : lines_of(log)) {
        if (line.find("\tProcessing read ") == std::string::npos) continue;
        ++processed;
        const auto fields = line.substr(0, line.find("\tProcessing read "));
        const auto thread = fields.substr(fields.rfind('\t') + 1);
        EXPECT_TRUE(thread == "worker0" || thread == "worker1" || thread == "worker2" || thread == "worker3")
            << line;
      }
      // The align output holds six reads. The exact count catches a read that is dropped as well
      // as one that two workers take.
      EXPECT_EQ(processed, 6u);
    } else {
      EXPECT_NE(log.find("Finished processing. Successful for "), std::string::npos);
    }
  }
  EXPECT_EQ(sorted_tsv_rows(out_ / "query_1.tsv"), sorted_tsv_rows(out_ / "query_4.tsv"));
}

TEST_F(ReformatE2E, EveryReadFilteredOrMissingStillSucceeds) {
  for (const std::string threads : {"1", "4"}) {
    SCOPED_TRACE("threads " + threads);
    // A motif found on no read: nothing written but the header.
    const auto none = reformat({"-a", full(), "-o", "none_" + threads + ".tsv", "--alignment-type", "reference",
                                "-m", "ACGTACGTACGTACGTACGT", "--output-shape", "melted", "-t", threads});
    ASSERT_EQ(none.status, 0) << none.err;
    // One line is the header, so the file is made and given its header even when no row follows.
    EXPECT_EQ(lines_of(read_file(out_ / ("none_" + threads + ".tsv"))).size(), 1u);

    // Reads missing from the POD5 files: logged, the run goes on and succeeds.
    const std::string log = "missing_" + threads + ".log";
    // The align file has no signal and these POD5 files belong to another sample, so the lookup of
    // the signal fails for each of the six reads.
    const auto missing = reformat({"-a", nosignal(), "-p", other_pod5_.string(), "--rna", "-o",
                                   "missing_" + threads + ".parquet", "--alignment-type", "reference", "-m", "GGACT",
                                   "-t", threads, "--log-level", "error", "--log-path", log});
    ASSERT_EQ(missing.status, 0) << missing.err;
    // The output must still open as a valid Parquet file: parquet_content itself records a failure
    // if it does not.
    const auto content = parquet_content(out_ / ("missing_" + threads + ".parquet"));
    EXPECT_TRUE(content.keys.empty());
    const auto lines = lines_of(read_file(out_ / log));
    // At log level "error" the log holds nothing but the failures, so six lines mean one for each
    // read and no further error.
    ASSERT_EQ(lines.size(), 6u) << read_file(out_ / log);
    // The two runs load the signal at different places, the single-threaded one while it reads a
    // chunk and the other while it builds a row, so the same cause is wrapped in different text.
    const std::string expected = threads == "1" ? "Failed to get row: Alignment chunk error: Pod5Dataset error: "
                                                : "Failed to construct row from raw row data for read: Pod5Dataset error: ";
    for (const auto& line : lines) EXPECT_NE(line.find(expected), std::string::npos) << line;
  }
}

// The counts of the single-threaded run's closing log line.
std::string closing_counts(const std::string& log) {
  // Returns what follows the key up to the end of that line, such as "Successful for 5 reads,
  // filtered out 1 reads, failed for 0 reads". The last match is used. A log without the key gives
  // an empty string, and a last line without a newline is taken to its end.
  const std::string key = "Finished processing. ";
  const auto at = log.rfind(key);
  if (at == std::string::npos) return {};
  return log.substr(at + key.size(), log.find('\n', at) - at - key.size());
}

TEST_F(ReformatE2E, EveryRegionFailingIsCountedAndTheRunSucceeds) {
  // Target size 0 makes every region fail; the read-level outcomes stay the same.
  std::string hits;
  // The order matters: the run with size 4 and one thread fills `hits`, and the run with size 0
  // and one thread reads it.
  for (const std::string size : {"4", "0"}) {
    for (const std::string threads : {"1", "4"}) {
      SCOPED_TRACE("target size " + size + ", threads " + threads);
      const std::string stem = "size" + size + "_" + threads;
      const auto r = reformat({"-a", full(), "-o", stem + ".tsv", "--alignment-type", "reference", "-m", "GGACT",
                               "-s", "interpolate", "--target-size", size, "--output-shape", "melted", "-t", threads,
                               "--log-level", "info", "--log-path", stem + ".log"});
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string log = read_file(out_ / (stem + ".log"));
      const auto rows = sorted_tsv_rows(out_ / (stem + ".tsv"));
      std::size_t failures = 0;
      for (const auto& line : lines_of(log)) failures += line.find("\tERROR\t") != std::string::npos ? 1 : 0;
      if (size == "4") {
        EXPECT_FALSE(rows.empty());
        EXPECT_EQ(failures, 0u);
        if (threads == "1") {
          hits = closing_counts(log);
          // This also guards the cut at index 15 further down, since "Successful for " is 15
          // characters long.
          EXPECT_EQ(hits.rfind("Successful for ", 0), 0u) << log;
        }
      } else {
        EXPECT_TRUE(rows.empty());
        EXPECT_GT(failures, 0u);
        EXPECT_NE(log.find("Failed to reformat read "), std::string::npos);
        if (threads == "1") {
          // Every former success is now a failure: "Successful for N" becomes "failed for N".
          const std::string n = hits.substr(15, hits.find(' ', 15) - 15);
          // For a `hits` of "Successful for 5 reads, ...", the cut from index 15 to the next blank
          // gives "5". The whole text is compared, so no read may be filtered out either: a read
          // whose regions fail must not be taken for one without a match.
          EXPECT_EQ(closing_counts(log),
                    "Successful for 0 reads, filtered out 0 reads, failed for " + n + " reads");
          // There are as many error lines as failed reads, which ties the log to the closing
          // counts.
          EXPECT_EQ(std::to_string(failures), n);
        }
      }
    }
  }
}

// The rows of `from` in row groups of two, with invalid Snappy data at the start of the values
// of the first "signal" page of each row group listed in `damaged`.
void write_damaged_copy(const fs::path& from, const fs::path& to, const std::set<std::size_t>& damaged) {
  using namespace columnar;
  // The ASSERT macros here leave this helper alone, not the test that called it. The test is
  // marked as failed but goes on with whatever file was made.
  auto reader = parquet::ParquetReader::open(from);
  ASSERT_TRUE(reader.has_value());
  auto writer = parquet::ParquetWriter::open(to, reader->schema());
  ASSERT_TRUE(writer.has_value());
  for (std::size_t g = 0; g < reader->num_row_groups(); ++g) {
    auto batch = reader->read_row_group(g);
    ASSERT_TRUE(batch.has_value());
    // Each slice is written as a row group of its own. Six rows in one group become the slices
    // 0-1, 2-3 and 4-5; an odd last row would make a group of one.
    for (std::int64_t r = 0; r < batch->num_rows(); r += 2) {
      auto part = batch->slice(r, std::min<std::int64_t>(2, batch->num_rows() - r));
      ASSERT_TRUE(part.has_value());
      ASSERT_TRUE(writer->write_batch(*part).has_value());
    }
  }
  // The footer with the page offsets is written on closing, so the file must be closed before it
  // is opened again to look them up.
  ASSERT_TRUE(writer->close().has_value());
  auto written = parquet::ParquetReader::open(to);
  ASSERT_TRUE(written.has_value());
  // The field's index also serves as the index of its column chunk. That holds because the fields
  // are plain values or lists of plain values, each stored as one column.
  const auto signal = written->schema()->field_index("signal");
  ASSERT_TRUE(signal.has_value());
  // Opened for reading and writing together, which keeps the content; opening for output alone
  // would empty the file.
  std::fstream file(to, std::ios::in | std::ios::out | std::ios::binary);
  for (const std::size_t g : damaged) {
    const auto& meta = *written->metadata().row_groups.at(g).columns.at(*signal).meta_data;
    // The length of a page header is not stored in front of it, so a block that should hold it is
    // read, and the decoder reports how many bytes it used.
    std::vector<std::uint8_t> head(256);
    file.seekg(meta.data_page_offset);
    file.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    std::size_t consumed = 0;
    auto header = parquet::decode_page_header(head, &consumed);
    ASSERT_TRUE(header.has_value() && header->data_page_header_v2.has_value());
    const auto& v2 = *header->data_page_header_v2;
    // In a version 2 data page the repetition and definition levels follow the header
    // uncompressed, and the compressed values come after them. With a page at 1000, a header of 40
    // bytes and levels of 10 and 6 bytes, the values start at 1056. The levels stay intact, so the
    // failure comes from the decompression.
    file.seekp(meta.data_page_offset + static_cast<std::int64_t>(consumed) + v2.repetition_levels_byte_length +
               v2.definition_levels_byte_length);
    // Snappy data starts with its uncompressed length as a varint of at most five bytes. Six bytes
    // with the continuation bit set never end one, so decoding fails at once. The bytes are
    // overwritten in place, so no offset in the file moves.
    const std::string garbage(6, '\xff');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
}

// `path` with its footer rewritten so that row group `group` claims `rows` rows.
void claim_rows(const fs::path& path, std::size_t group, std::int64_t rows) {
  using namespace columnar;
  // A Parquet file ends with the footer, its length in four bytes and the magic "PAR1". The footer
  // is decoded, changed and written back, while everything before it keeps its place, so the
  // column offsets in the metadata stay valid.
  std::string bytes = read_file(path);
  ASSERT_GT(bytes.size(), 12u);
  std::uint32_t length = 0;
  std::memcpy(&length, bytes.data() + bytes.size() - 8, 4);
  // With a file of 1000 bytes and a footer of 200, the footer starts at 1000 - 8 - 200 = 792.
  const std::size_t at = bytes.size() - 8 - length;
  auto meta = parquet::decode_file_metadata(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, length));
  ASSERT_TRUE(meta.has_value());
  // The file's total is changed first, while the group still has its old count. With 6 rows in all
  // and 2 in the group, a claim of 100 gives 6 + 100 - 2 = 104. The other order would add nothing.
  meta->num_rows += rows - meta->row_groups.at(group).num_rows;
  meta->row_groups.at(group).num_rows = rows;
  std::vector<std::uint8_t> footer;
  parquet::encode(*meta, footer);
  // The length is taken anew because larger row counts need more bytes in the encoded footer.
  const auto new_length = static_cast<std::uint32_t>(footer.size());
  bytes.resize(at);
  bytes.append(reinterpret_cast<const char*>(footer.data()), footer.size());
  bytes.append(reinterpret_cast<const char*>(&new_length), 4);
  bytes.append("PAR1");
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every read of a row group that cannot be read counts as failed, in both runs.
TEST_F(ReformatE2E, UnreadableRowGroupsCountEachLostReadAsFailed) {
  // Groups 1 and 2 hold two reads each and group 0 stays readable, so the run has good reads to
  // handle as well as lost ones.
  write_damaged_copy(full(), out_ / "damaged.parquet", {1, 2});
  for (const std::string threads : {"1", "6"}) {
    SCOPED_TRACE("threads " + threads);
    const std::string log = "damaged_" + threads + ".log";
    const auto r = reformat({"-a", (out_ / "damaged.parquet").string(), "-o", "damaged_" + threads + ".tsv",
                             "--alignment-type", "reference", "-m", "GGACT", "--output-shape", "melted", "-t",
                             threads, "--log-level", "info", "--log-path", log});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = read_file(out_ / log);
    std::uint64_t lost = 0;
    std::set<std::string> groups;
    for (const auto& line : lines_of(text)) {
      const auto at = line.find(" rows of row group ");
      if (at == std::string::npos) continue;
      EXPECT_NE(line.find("\tERROR\t"), std::string::npos) << line;
      EXPECT_NE(line.find("could not be read and count as failed"), std::string::npos) << line;
      // For "...\t2 rows of row group 1 of ...", the number starts after the last tab before the
      // match, and stoull stops at the blank, giving 2.
      lost += std::stoull(line.substr(line.rfind('\t', at) + 1));
      // The searched text is 19 characters long, so the group's number starts at `at + 19` and
      // runs to the next blank.
      groups.insert(line.substr(at + 19, line.find(' ', at + 19) - at - 19));
    }
    // Two groups of two reads. The sum over the lines is checked, so a read counted twice fails
    // here just as a forgotten one does.
    EXPECT_EQ(lost, 4u) << text;
    EXPECT_EQ(groups, (std::set<std::string>{"1", "2"})) << text;
    // The cause is logged with the row group.
    EXPECT_NE(text.find("row group 1: column 'signal': Parquet data: invalid Snappy data"), std::string::npos) << text;
    if (threads == "1") {
      EXPECT_NE(closing_counts(text).find("failed for 4 reads"), std::string::npos) << text;
    }
  }
}

// A damaged row group whose footer claims more rows than any file holds: its rows count as
// failed all at once, and the run ends.
TEST_F(ReformatE2E, AnUnreadableRowGroupClaimingHugelyManyRowsEnds) {
  const fs::path damaged = out_ / "claims.parquet";
  // The damage comes first because it writes the file anew; the claim then changes the footer of
  // the same row group.
  write_damaged_copy(full(), damaged, {1});
  // 2^40, or 1099511627776 rows. Counting or queueing them one at a time would keep the run from
  // ending in any reasonable time.
  constexpr std::int64_t kClaimed = std::int64_t{1} << 40;
  claim_rows(damaged, 1, kClaimed);
  for (const std::string threads : {"1", "6"}) {
    SCOPED_TRACE("threads " + threads);
    const std::string log = "claims_" + threads + ".log";
    const auto r = reformat({"-a", damaged.string(), "-o", "claims_" + threads + ".tsv", "--alignment-type",
                             "reference", "-m", "GGACT", "--output-shape", "melted", "-t", threads, "--log-level",
                             "info", "--log-path", log});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = read_file(out_ / log);
    // The full number in a single message shows that the rows were counted together.
    EXPECT_NE(text.find(std::to_string(kClaimed) + " rows of row group 1 of the alignment file could not be read"),
              std::string::npos)
        << text;
  }
}

// An alignment file with the align schema and no row group.
void write_empty_alignment_file(const fs::path& path) {
  using namespace columnar;
  // The schema includes "signal", so a run on this file is not stopped for want of POD5 files and
  // gets as far as finding no row group.
  auto schema = columnar::schema({field("read_id", utf8(), false), field("ref_to_signal", list(uint64()), false),
                                  field("ref_name", utf8(), false), field("ref_start", uint64(), false),
                                  field("ref_sequence", utf8(), false), field("signal", list(int16()), false)});
  auto writer = parquet::ParquetWriter::open(path, schema);
  ASSERT_TRUE(writer.has_value());
  // Closing without a batch still writes the footer, which leaves a valid file with a schema and
  // zero row groups.
  ASSERT_TRUE(writer->close().has_value());
}

// Align output of reads that the example generator writes, with the signal ("full") and
// without it ("nosignal"), for the tests of errors, which need no real data.
class ReformatErrorsE2E : public ::testing::Test {
 protected:
  // Runs for each test, unlike the suite-wide setup of ReformatE2E. A failed ASSERT here keeps the
  // test's body from running.
  void SetUp() override {
    const auto reads = example_reads::write_example_reads(data_.path());
    ASSERT_TRUE(reads.has_value()) << reads.error();
    for (const auto& [name, level] : {std::pair{"full.parquet", "3"}, std::pair{"nosignal.parquet", "2"}}) {
      const auto r = run_quorvel(data_.path(), {"align", "-b", reads->bam, "-p", reads->pod5, "-k", reads->kmers,
                                                "-o", name, "-a", "both", "-l", level, "-t", "1"});
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }

  RunResult reformat(std::vector<std::string> args) const {
    args.insert(args.begin(), "reformat");
    return run_quorvel(out_, args);
  }
  std::string full() const { return (data_ / "full.parquet").string(); }
  std::string nosignal() const { return (data_ / "nosignal.parquet").string(); }

  const quorvel_testing::TempDir data_{"quorvel_reformat_errors_data"};
  const quorvel_testing::TempDir dir_{"quorvel_reformat_errors"};
  // Must stay below `dir_`: members are initialised in the order of their declaration, and this
  // one reads the path of `dir_`.
  const fs::path out_ = dir_.path();
};

TEST_F(ReformatErrorsE2E, ConfigurationAndRunErrors) {
  write_empty_alignment_file(out_ / "empty.parquet");
  const std::string empty = (out_ / "empty.parquet").string();
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string err;  // the whole standard error
    std::string output;
  };
  // The first case is refused while the arguments are checked, hence "Failed to parse input data";
  // the others fail once the reformatting has begun. Both ways of running are covered, since their
  // messages differ for a file without row groups and agree for motifs of unequal size (5 and 6
  // bases).
  const std::vector<Case> cases{
      {"no signal and no POD5", {"-a", nosignal(), "-o", "a.tsv", "-m", "GGACT", "--alignment-type", "reference"},
       "Failed to parse input data: Invalid value for argument pod5: Alignment file does not contain the signal, and "
       "no pod5 file(s) were provided. Please provide some via the '--pod5' flag\n",
       "a.tsv"},
      {"unequal motifs, exploded, single",
       {"-a", full(), "-o", "b.tsv", "-m", "GGACT", "GGACTA", "--alignment-type", "reference", "--output-shape",
        "exploded", "-t", "1"},
       "Failed to reformat the alignment: Exploded output format is not available with filters of unequal size\n",
       "b.tsv"},
      {"unequal motifs, exploded, multi",
       {"-a", full(), "-o", "c.parquet", "-m", "GGACT", "GGACTA", "--alignment-type", "reference", "--output-shape",
        "exploded", "-t", "4"},
       "Failed to reformat the alignment: Exploded output format is not available with filters of unequal size\n",
       "c.parquet"},
      {"no row group, single", {"-a", empty, "-o", "d.tsv", "-m", "GGACT", "--output-shape", "melted", "-t", "1"},
       "Failed to reformat the alignment: Row iterator error: Not a single chunk found\n", "d.tsv"},
      {"no row group, multi", {"-a", empty, "-o", "e.parquet", "-m", "GGACT", "-t", "4"},
       "Failed to reformat the alignment: Raw row iterator error: Not a single chunk found\n", "e.parquet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = reformat(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // A failed run leaves no output behind, not even an empty file or one with just a header.
    EXPECT_FALSE(fs::exists(out_ / c.output));
  }

  // The log file is only written when logging is on.
  const auto quiet = reformat({"-a", full(), "-o", "quiet.tsv", "--alignment-type", "reference", "-m", "GGACT",
                               "--output-shape", "melted", "-t", "1"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_FALSE(fs::exists(out_ / "log.txt"));

  // An existing output without --force-overwrite is refused before anything runs.
  const auto again = reformat({"-a", full(), "-o", "quiet.tsv", "--alignment-type", "reference", "-m", "GGACT",
                               "--output-shape", "melted", "-t", "1"});
  // The arguments are the same as in the run before, which succeeded, so the existing "quiet.tsv"
  // is the one thing that can make this run fail.
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err.rfind("Failed to parse input data: ", 0), 0u) << again.err;
}

}  // namespace
