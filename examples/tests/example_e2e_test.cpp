// `quorvel align` on generated data: the bundled example, several POD5 files, reads without
// a usable BAM record.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "example_dataset.hpp"
#include "quorvel_testing/run_command.hpp"
#include "quorvel_testing/shared_data.hpp"
#include "quorvel_testing/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using quorvel_testing::lines_of;
using quorvel_testing::read_file;
using quorvel_testing::RunResult;

class TempDir : public quorvel_testing::TempDir {
 public:
  TempDir() : quorvel_testing::TempDir("quorvel_example_e2e") {}
};

RunResult run(const TempDir& dir, const std::string& program, const std::vector<std::string>& args) {
  return quorvel_testing::run_command(dir, program, args);
}

std::vector<std::string> sorted_lines(const fs::path& path) {
  auto lines = lines_of(read_file(path));
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace

TEST(ExampleData, GeneratorWritesADatasetThatAlignsCompletely) {
  TempDir dir;
  const auto gen = run(dir, QUORVEL_EXAMPLE_DATA, {"data", "--reads", "12", "--bases", "200"});
  ASSERT_EQ(gen.status, 0) << gen.err;
  EXPECT_NE(gen.out.find("12 reads"), std::string::npos) << gen.out;
  for (const char* file : {"data/kmer_levels.txt", "data/reads.bam", "data/reads_0.pod5"}) {
    EXPECT_TRUE(fs::exists(dir / file)) << file;
  }
  const auto r = run(dir, QUORVEL_EXECUTABLE,
                     {"align", "-b", "data/reads.bam", "-p", "data", "-k", "data/kmer_levels.txt", "-o", "out.json",
                      "-a", "both", "-l", "2", "--log-level", "error", "--log-path", "log.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(dir / "log.txt") && !read_file(dir / "log.txt").empty()) << read_file(dir / "log.txt");
  const auto lines = lines_of(read_file(dir / "out.json"));
  ASSERT_EQ(lines.size(), 12u);
  for (const auto& line : lines) {
    const auto record = nlohmann::json::parse(line);
    EXPECT_EQ(record["ref_name"], "synthetic");
    EXPECT_EQ(record["ref_start"], 1);
    EXPECT_EQ(record["query_sequence"].get<std::string>().size(), 200u);
    EXPECT_EQ(record["query_to_signal"].size(), 201u);
    EXPECT_EQ(record["ref_to_signal"].size(), 201u);
  }

  const auto bad = run(dir, QUORVEL_EXAMPLE_DATA, {"data2", "--reads", "0"});
  EXPECT_NE(bad.status, 0);
}

TEST(ExampleData, SeveralPod5FilesAndAnyThreadCountGiveTheSameRecords) {
  TempDir dir;
  quorvel_examples::ExampleOptions options;
  options.n_reads = 30;
  options.n_bases = 150;
  options.reads_per_pod5 = 7;
  const auto data = quorvel_examples::write_example_dataset(dir / "data", options);
  ASSERT_EQ(data.pod5.size(), 5u);
  // Reads that the BAM file does not hold count as failures.
  quorvel_examples::write_pod5_for_ids(dir / "data" / "extra.pod5",
                                       {"11111111-2222-4333-8444-555555555555", "11111111-2222-4333-8444-555555555556"},
                                       500);
  for (const char* threads : {"1", "4", "8"}) {
    SCOPED_TRACE(std::string(threads) + " threads");
    const std::string out = std::string("out") + threads + ".json";
    const std::string log = std::string("log") + threads + ".txt";
    const auto r = run(dir, QUORVEL_EXECUTABLE,
                       {"align", "-b", data.bam, "-p", (dir / "data").string(), "-k", data.kmer_table, "-o", out, "-a",
                        "both", "-l", "3", "-t", threads, "--queue-size", "2", "--output-batch-size", "4",
                        "--rescale-max-len", "0", "--log-level", "error", "--log-path", log});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sorted_lines(dir / out).size(), 30u);
    EXPECT_EQ(sorted_lines(dir / out), sorted_lines(dir / "out1.json"));
    const auto log_lines = lines_of(read_file(dir / log));
    ASSERT_EQ(log_lines.size(), 2u) << read_file(dir / log);
    for (const auto& line : log_lines) {
      EXPECT_NE(line.find("Failed to load bam read 11111111-2222-4333-8444-55555555555"), std::string::npos) << line;
    }
  }
}

TEST(ExampleData, ReadsWithoutShiftAndScaleTagsFailAndTheRunStillSucceeds) {
  QUORVEL_REQUIRE_SHARED_FILE(bam, "dna_r10/simplex_reads_mapped.bam");
  TempDir dir;
  quorvel_examples::ExampleOptions options;
  options.n_reads = 1;
  const auto data = quorvel_examples::write_example_dataset(dir / "data", options);
  // A POD5 file with a read for every record of the BAM file, whose records lack sm and sd.
  auto names = quorvel_examples::bam_record_names(bam);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  ASSERT_FALSE(names.empty());
  quorvel_examples::write_pod5_for_ids(dir / "simplex.pod5", names, 2000);

  for (const char* threads : {"1", "6"}) {
    for (const char* ext : {"json", "parquet"}) {
      SCOPED_TRACE(std::string(threads) + " threads, " + ext);
      const std::string out = std::string("out") + threads + "." + ext;
      const std::string log = out + ".log";
      const auto r = run(dir, QUORVEL_EXECUTABLE,
                         {"align", "-b", bam, "-p", "simplex.pod5", "-k", data.kmer_table, "-o", out, "-t", threads,
                          "--log-level", "error", "--log-path", log});
      ASSERT_EQ(r.status, 0) << r.err;
      const auto log_lines = lines_of(read_file(dir / log));
      EXPECT_EQ(log_lines.size(), names.size()) << read_file(dir / log);
      std::set<std::string> failed;
      for (const auto& line : log_lines) {
        EXPECT_NE(line.find("\tERROR\t"), std::string::npos) << line;
        const auto at = line.find("Failed to load bam read ");
        ASSERT_NE(at, std::string::npos) << line;
        failed.insert(line.substr(at + 24, 36));
        EXPECT_NE(line.find("sm"), std::string::npos) << "the missing tag is named: " << line;
      }
      EXPECT_EQ(failed, std::set<std::string>(names.begin(), names.end()));
      const std::string bytes = read_file(dir / out);
      if (std::string(ext) == "json") {
        EXPECT_TRUE(bytes.empty());
      } else {
        // A complete Parquet file without row groups.
        ASSERT_GE(bytes.size(), 12u);
        EXPECT_EQ(bytes.substr(0, 4), "PAR1");
        EXPECT_EQ(bytes.substr(bytes.size() - 4), "PAR1");
      }
    }
  }
}
