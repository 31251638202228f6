// `quorvel align` run as a process: outputs, counts, log lines and exit statuses.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "columnar/parquet_metadata.hpp"
#include "quorvel_testing/run_command.hpp"
#include "quorvel_testing/shared_data.hpp"
#include "quorvel_testing/temp_dir.hpp"
#include "support/example_reads.hpp"

namespace fs = std::filesystem;

namespace {

using quorvel_testing::lines_of;
using quorvel_testing::read_file;
using quorvel_testing::RunResult;

// Hides the shared class of the same name within this file and fixes the folder's prefix, so that
// a test can write just `TempDir dir;`.
class TempDir : public quorvel_testing::TempDir {
 public:
  TempDir() : quorvel_testing::TempDir("quorvel_align_e2e") {}
};

// Runs the executable with the arguments (standard input closed) in `dir`.
RunResult run_quorvel(const TempDir& dir, const std::vector<std::string>& args) {
  return quorvel_testing::run_command(dir, QUORVEL_EXECUTABLE, args);
}

// Expects one JSON value on each line. A malformed line makes `parse` throw, which ends the test
// as a failure.
std::vector<nlohmann::json> json_records(const fs::path& path) {
  std::vector<nlohmann::json> records;
  for (const auto& line : lines_of(read_file(path))) records.push_back(nlohmann::json::parse(line));
  return records;
}

// The footer of a complete Parquet file (fails the test when the file is not one).
columnar::parquet::FileMetaData parquet_footer(const fs::path& path) {
  const std::string bytes = read_file(path);
  EXPECT_GE(bytes.size(), 12u);
  // EXPECT_GE records a failure but goes on, and ASSERT macros cannot be used in a function that
  // returns a value. This return keeps the offsets below from going negative: 12 bytes are the two
  // 4-byte magics and the 4-byte length.
  if (bytes.size() < 12) return {};
  EXPECT_EQ(bytes.substr(0, 4), "PAR1");
  EXPECT_EQ(bytes.substr(bytes.size() - 4), "PAR1");
  std::uint32_t len = 0;
  // The length sits just before the closing magic, at no particular alignment, hence the copy
  // instead of a cast pointer.
  std::memcpy(&len, bytes.data() + bytes.size() - 8, 4);
  EXPECT_LE(len + 12u, bytes.size());
  // The metadata ends where its length field begins. In a file of 1000 bytes with `len` 300 it
  // takes bytes 692 to 991, the length 992 to 995 and the magic 996 to 999.
  auto meta = columnar::parquet::decode_file_metadata(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size() - 8 - len, len));
  EXPECT_TRUE(meta.has_value());
  // When decoding fails the expectation above has already failed the test; the empty metadata only
  // lets the caller go on to its own checks.
  return meta ? *meta : columnar::parquet::FileMetaData{};
}

// The wt1 inputs, filled by RNA002_OR_SKIP. That macro also declares a variable for each path,
// such as `data_bam` for the argument `data`, so a test must not use those names again.
struct Rna002 {
  fs::path bam;
  fs::path pod5;
  fs::path kmers;
};

}  // namespace

// Theil-Sen rescaling subsamples at random unless told not to; "--rescale-max-len 0" makes
// the refined maps reproducible, so that runs can be compared value by value.
#define RNA002_OR_SKIP(var)                                                      \
  QUORVEL_REQUIRE_SHARED_FILE(var##_bam, "rna002/wt1.bam");                      \
  QUORVEL_REQUIRE_SHARED_FILE(var##_pod5, "rna002/wt1.pod5");                    \
  QUORVEL_REQUIRE_SHARED_FILE(var##_kmers, "rna002/rna002_5mer_levels_v1.txt");  \
  const Rna002 var{var##_bam, var##_pod5, var##_kmers}

// Reads that the example generator writes, for the tests of errors and outputs, which need no
// real data (DNA reads: no --rna).
#define EXAMPLE_READS(var)                                                    \
  const TempDir var##_dir;                                                    \
  const auto var##_or = example_reads::write_example_reads(var##_dir.path()); \
  ASSERT_TRUE(var##_or.has_value()) << var##_or.error();                      \
  const example_reads::ExampleReads& var = *var##_or

TEST(AlignE2E, EveryRna002ReadAlignsForEveryTypeAndLevel) {
  RNA002_OR_SKIP(data);
  TempDir dir;
  // `keys` must be listed alphabetically: nlohmann::json keeps an object's members sorted by key,
  // so the comparison says nothing about their order in the file.
  struct Case {
    const char* type;
    const char* level;
    std::vector<std::string> keys;
  };
  // Level 2 adds the sequences to the maps of level 1, and level 3 adds the signal. Type "both"
  // holds the union of the keys for query and reference.
  const Case cases[] = {
      {"query", "1", {"query_to_signal", "read_id"}},
      {"query", "2", {"query_sequence", "query_to_signal", "read_id"}},
      {"query", "3", {"query_sequence", "query_to_signal", "read_id", "signal"}},
      {"reference", "1", {"is_reverse", "read_id", "ref_name", "ref_start", "ref_to_signal"}},
      {"reference", "2", {"is_reverse", "read_id", "ref_name", "ref_sequence", "ref_start", "ref_to_signal"}},
      {"reference",
       "3",
       {"is_reverse", "read_id", "ref_name", "ref_sequence", "ref_start", "ref_to_signal", "signal"}},
      {"both", "1", {"is_reverse", "query_to_signal", "read_id", "ref_name", "ref_start", "ref_to_signal"}},
      {"both",
       "2",
       {"is_reverse", "query_sequence", "query_to_signal", "read_id", "ref_name", "ref_sequence", "ref_start",
        "ref_to_signal"}},
      {"both",
       "3",
       {"is_reverse", "query_sequence", "query_to_signal", "read_id", "ref_name", "ref_sequence", "ref_start",
        "ref_to_signal", "signal"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " level " + c.level);
    const std::string stem = std::string(c.type) + c.level;
    const auto json = run_quorvel(dir, {"align", "-b", data.bam, "-p", data.pod5, "-k", data.kmers, "-o",
                                        stem + ".json", "--rna", "-a", c.type, "-l", c.level, "-t", "1",
                                        "--log-level", "info", "--log-path", stem + ".log"});
    ASSERT_EQ(json.status, 0) << json.err;
    const auto records = json_records(dir / (stem + ".json"));
    ASSERT_EQ(records.size(), 6u) << "every read of wt1 must be aligned";
    // Six records with six distinct ids show that no read was written twice in place of another.
    std::set<std::string> ids;
    for (const auto& r : records) {
      std::vector<std::string> keys;
      for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
      EXPECT_EQ(keys, c.keys);
      ids.insert(r["read_id"].get<std::string>());
      if (r.contains("is_reverse")) {
        EXPECT_EQ(r["is_reverse"], false) << "the wt1 reads are all forward";
      }
      for (const char* map : {"query_to_signal", "ref_to_signal"}) {
        if (!r.contains(map)) continue;
        // The key being there is not enough, as its value could be null. ASSERT stops the test
        // before the conversion to numbers would throw.
        ASSERT_TRUE(r[map].is_array()) << map << " must be present";
        const auto values = r[map].get<std::vector<std::uint64_t>>();
        // Equal neighbours pass, since the order checked is not strict.
        EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << map;
        if (r.contains("signal")) {
          // The last value is an end position, one past the last sample, so it may equal the
          // signal's length.
          EXPECT_LE(values.back(), r["signal"].size());
        }
      }
      if (r.contains("query_sequence") && r["query_to_signal"].is_array()) {
        // The map holds boundaries: base i spans from entry i to entry i + 1, so 5 bases need 6
        // entries. The reference map below follows the same rule.
        EXPECT_EQ(r["query_to_signal"].size(), r["query_sequence"].get<std::string>().size() + 1);
      }
      if (r.contains("ref_sequence") && r["ref_to_signal"].is_array()) {
        EXPECT_EQ(r["ref_to_signal"].size(), r["ref_sequence"].get<std::string>().size() + 1);
      }
    }
    EXPECT_EQ(ids.size(), 6u);
    const std::string log = read_file(dir / (stem + ".log"));
    // Shows that the info log was really written; an empty one would pass the search for errors
    // below without proving anything.
    EXPECT_EQ(lines_of(log).size() > 0, true);
    EXPECT_EQ(log.find("\tERROR\t"), std::string::npos) << log;

    const auto parquet = run_quorvel(dir, {"align", "-b", data.bam, "-p", data.pod5, "-k", data.kmers, "-o",
                                           stem + ".parquet", "--rna", "-a", c.type, "-l", c.level, "-t", "1",
                                           "--output-batch-size", "4"});
    ASSERT_EQ(parquet.status, 0) << parquet.err;
    const auto meta = parquet_footer(dir / (stem + ".parquet"));
    EXPECT_EQ(meta.num_rows, 6);
    // A batch size of 4 cuts the 6 reads into row groups of 4 and 2, so the last group holds the
    // remainder that is written when the run ends.
    ASSERT_EQ(meta.row_groups.size(), 2u);
    EXPECT_EQ(meta.row_groups[0].num_rows, 4);
    EXPECT_EQ(meta.row_groups[1].num_rows, 2);
    // Parquet lists leaf columns here, so each key, the list-valued maps included, must give
    // exactly one.
    ASSERT_EQ(meta.row_groups[0].columns.size(), c.keys.size());
    ASSERT_EQ(meta.key_value_metadata.size(), 1u);
    EXPECT_EQ(meta.key_value_metadata[0].key, "ARROW:schema");
  }
}

TEST(AlignE2E, SingleAndMultiThreadedRunsWriteTheSameRecords) {
  RNA002_OR_SKIP(wt1);
  QUORVEL_REQUIRE_SHARED_FILE(kd2_bam, "rna002/kd2.bam");
  QUORVEL_REQUIRE_SHARED_FILE(kd2_pod5, "rna002/kd2.pod5");
  TempDir dir;
  // Only the thread count, the queue size and the output name vary. Rescaling has to be
  // reproducible here because whole lines are compared, and each run gets its own log, so that the
  // check at the end sees one run alone. The kd2 reads use the same k-mer table as wt1.
  auto run = [&](const std::string& threads, const std::string& out, const std::string& queue) {
    return run_quorvel(dir, {"align", "-b", kd2_bam, "-p", kd2_pod5, "-k", wt1.kmers, "-o", out, "--rna", "-a",
                             "both", "-l", "3", "-t", threads, "--queue-size", queue, "--output-batch-size", "2",
                             "--rescale-max-len", "0", "--log-level", "error", "--log-path", out + ".log"});
  };
  const auto single = run("1", "single.json", "10000");
  ASSERT_EQ(single.status, 0) << single.err;
  // 1 is the smallest queue that the command accepts, and 10000 is far more than the 6 reads can
  // fill, so both a crowded and a never-full queue are compared with the single-threaded run.
  for (const char* queue : {"1", "10000"}) {
    SCOPED_TRACE(std::string("queue size ") + queue);
    const std::string out = std::string("multi") + queue + ".json";
    const auto multi = run("6", out, queue);
    ASSERT_EQ(multi.status, 0) << multi.err;
    auto a = lines_of(read_file(dir / "single.json"));
    auto b = lines_of(read_file(dir / out));
    EXPECT_EQ(a.size(), 6u);
    // Threads may finish reads in a different order from run to run, so the lines are sorted and
    // compared as sets of records, not as files.
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
    EXPECT_EQ(read_file(dir / (out + ".log")), "");
  }
}

TEST(AlignE2E, MultiThreadedLogNamesItsThreads) {
  RNA002_OR_SKIP(data);
  TempDir dir;
  // Nothing here creates the folder `logs`, so the run has to make it before it can open its log.
  const auto r = run_quorvel(dir, {"align", "-b", data.bam, "-p", data.pod5, "-k", data.kmers, "-o", "o.json",
                                   "--rna", "-t", "4", "--log-level", "info", "--log-path", "logs/run.log"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> threads;
  for (const auto& line : lines_of(read_file(dir / "logs" / "run.log"))) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    // Splits the line at tabs; the third field is the thread's name. A message with tabs of its
    // own gives more fields, hence "at least 4" below.
    for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
    ASSERT_GE(fields.size(), 4u) << line;
    threads.insert(fields[2]);
  }
  // The producer and the writer must both have logged something. Lines from main or from workers
  // are allowed but not required, so the test does not depend on how the reads are shared out.
  EXPECT_TRUE(threads.contains("producer"));
  EXPECT_TRUE(threads.contains("writer"));
  for (const auto& t : threads) {
    EXPECT_TRUE(t == "main" || t == "producer" || t == "writer" || t.starts_with("worker")) << t;
  }
  EXPECT_EQ(lines_of(read_file(dir / "o.json")).size(), 6u);
}

TEST(AlignE2E, ConfigurationErrorsEndWithStatusOneOrTwo) {
  // The example files go into a folder of their own, `data_dir`, so the checks on `dir` see just
  // what this test and its runs put there. `data` refers into `data_or`, and both last until the
  // test ends.
  EXAMPLE_READS(data);
  TempDir dir;
  // Made beforehand so that the case naming it as output is refused; none of the cases passes -f.
  std::ofstream(dir / "exists.json") << "keep";
  struct Case {
    std::vector<std::string> extra;
    std::string out;
    int status;
    std::string err_start;
  };
  // Status 1 goes to values that parse but are then refused: zero counts, an output that exists,
  // an unsupported extension. Status 2 goes to values that the parser itself rejects, such as a
  // negative count or a type in the wrong case.
  const Case cases[] = {
      {{"-t", "0"}, "o.json", 1, "Failed to parse input data: Invalid value for argument threads: 0\n"},
      {{"--queue-size", "0", "-t", "1"}, "o.json", 1,
       "Failed to parse input data: Invalid value for argument queue-size: 0\n"},
      {{"--output-batch-size", "0"}, "o.json", 1,
       "Failed to parse input data: Invalid value for argument output-batch-size: 0\n"},
      {{}, "exists.json", 1, "Failed to parse input data: PathError: "},
      {{}, "o.jsonl", 1, "Failed to parse input data: PathError: "},
      {{"-t", "-1"}, "o.json", 2, ""},
      {{"-l", "4"}, "o.json", 2, ""},
      {{"-a", "Query"}, "o.json", 2, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"align", "-b", data.bam, "-p", data.pod5, "-k", data.kmers, "-o", c.out};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto r = run_quorvel(dir, args);
    SCOPED_TRACE(c.out + " " + (c.extra.empty() ? std::string() : c.extra[0]));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
    // Errors found after parsing are one line each. Those of the parser are not held to that.
    if (c.status == 1) {
      EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    }
  }
  EXPECT_EQ(read_file(dir / "exists.json"), "keep");
  // The cases that name o.json share it and all fail, so one look after the loop shows that none
  // of them created it.
  EXPECT_FALSE(fs::exists(dir / "o.json"));

  // Omitting a required option is a parse error.
  const auto missing = run_quorvel(dir, {"align", "-p", data.pod5, "-k", data.kmers, "-o", "o.json"});
  // -b is the option left out.
  EXPECT_EQ(missing.status, 2);
}

TEST(AlignE2E, RunErrorsEndWithStatusOne) {
  EXAMPLE_READS(data);
  TempDir dir;
  std::ofstream(dir / "broken.bam") << "this is not a BAM file";
  std::ofstream(dir / "broken.txt") << "ACGTA\tnot-a-number\n";
  struct Case {
    fs::path bam;
    fs::path kmers;
    std::string threads;
    std::string err_start;
  };
  // Each broken input runs with 1 and with 4 threads, since the error must come out with the same
  // text and status whether or not it has to cross threads.
  const Case cases[] = {
      {dir / "broken.bam", data.kmers, "1", "Failed to perform alignment: Bam file error: "},
      {dir / "broken.bam", data.kmers, "4", "Failed to perform alignment: Bam file error: "},
      {data.bam, dir / "broken.txt", "1", "Failed to perform alignment: Kmer table error: "},
      {data.bam, dir / "broken.txt", "4", "Failed to perform alignment: Kmer table error: "},
  };
  for (const auto& c : cases) {
    // With -f, an o.json left by an earlier case could not turn a later one into a path error.
    const auto r = run_quorvel(dir, {"align", "-b", c.bam, "-p", data.pod5, "-k", c.kmers, "-o", "o.json", "-t",
                                     c.threads, "-f"});
    SCOPED_TRACE(c.err_start + " with " + c.threads + " threads");
    EXPECT_EQ(r.status, 1);
    const auto err_lines = lines_of(r.err);
    // `back()` on an empty vector is undefined, so this has to stop the test first. Only the last
    // line is compared, which leaves room for other output before it.
    ASSERT_FALSE(err_lines.empty());
    EXPECT_TRUE(err_lines.back().starts_with(c.err_start)) << r.err;
  }
}

TEST(AlignE2E, AnOutputThatCannotBeWrittenFailsTheRun) {
  EXAMPLE_READS(data);
  TempDir dir;
  // An output whose every write fails ("No space left on device").
  fs::create_symlink("/dev/full", dir / "full.json");
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string(threads) + " threads");
    // -f is needed because the link, and so the output, already exists. A batch size of 1 makes
    // each record a write of its own, and the log is named after the thread count so that the
    // failures of the two runs are not added together.
    const auto r = run_quorvel(dir, {"align", "-b", data.bam, "-p", data.pod5, "-k", data.kmers, "-o", "full.json",
                                     "-f", "-t", threads, "--output-batch-size", "1", "--log-level",
                                     "error", "--log-path", std::string("full") + threads + ".log"});
    EXPECT_EQ(r.status, 1);
    const auto err_lines = lines_of(r.err);
    ASSERT_FALSE(err_lines.empty());
    EXPECT_TRUE(err_lines.back().starts_with("Failed to perform alignment: Output error: Failed to create output file: "))
        << r.err;
    // Every record counts as a failed write in the log; none is reported as processed.
    const std::string log = read_file(dir / (std::string("full") + threads + ".log"));
    std::size_t failed = 0;
    for (const auto& line : lines_of(log)) {
      if (line.find("Failed to write alignment(s) to file for ") != std::string::npos) ++failed;
    }
    // Equality shows two things: the run carries on after the first failed write instead of
    // dropping the other reads, and no record is reported twice.
    EXPECT_EQ(failed, example_reads::kReads) << log;
    EXPECT_EQ(log.find("Successfully processed read"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to write the remaining buffer to file: "), std::string::npos) << log;
  }
}
