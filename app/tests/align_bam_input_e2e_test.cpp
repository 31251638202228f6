// `quorvel align` on damaged copies of a real BAM file, made at run time: a record that a
// strict BAM reader refuses fails only its own read, a file without its end-of-file block is
// reported as probably truncated, and a file that is not BGZF-compressed is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <htslib/sam.h>

#include "quorvel_testing/run_command.hpp"
#include "quorvel_testing/shared_data.hpp"
#include "quorvel_testing/temp_dir.hpp"
#include "support/bam_writer.hpp"

namespace fs = std::filesystem;

namespace {

using quorvel_testing::lines_of;
using quorvel_testing::read_file;

// What one run left behind. `records` stays 0 and `log` stays empty when the run made no such
// file, so a test that must tell a missing output from an empty one has to look for the file
// itself.
struct Run {
  quorvel_testing::RunResult result;
  std::size_t records = 0;
  std::string log;
};

// Output and log are named from `name` and `threads`, so runs that share `dir` need different
// pairs: "longer" with "4" gives longer4.json and longer4.json.log. Both names are relative and
// are looked up below `dir` afterwards. Level warn keeps info lines out of the log, so a failed
// read can be expected to leave exactly one line.
Run align(const quorvel_testing::TempDir& dir, const fs::path& bam, const fs::path& pod5, const fs::path& kmers,
          const std::string& threads, const std::string& name, const std::string& type = "both") {
  const std::string out = name + threads + ".json";
  const std::string log = out + ".log";
  Run run;
  run.result = quorvel_testing::run_command(
      dir, QUORVEL_EXECUTABLE,
      {"align", "-b", bam, "-p", pod5, "-k", kmers, "-o", out, "--rna", "-a", type, "-t", threads,
       "--rescale-max-len", "0", "--log-level", "warn", "--log-path", log});
  if (fs::exists(dir.path() / out)) run.records = lines_of(read_file(dir.path() / out)).size();
  if (fs::exists(dir.path() / log)) run.log = read_file(dir.path() / log);
  return run;
}

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
// before a run opens it. Binary mode keeps the compressed bytes as they are.
void write_bytes(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

}  // namespace

TEST(AlignBamInputE2E, ACigarStringOfTheWrongLengthFailsOnlyItsRead) {
  QUORVEL_REQUIRE_SHARED_FILE(bam, "rna002/wt1.bam");
  QUORVEL_REQUIRE_SHARED_FILE(pod5, "rna002/wt1.pod5");
  QUORVEL_REQUIRE_SHARED_FILE(kmers, "rna002/rna002_5mer_levels_v1.txt");
  quorvel_testing::TempDir dir("quorvel_align_bam_e2e");
  const auto original = alignment_testing::read_bam(bam);
  ASSERT_EQ(original.records.size(), 6U);

  struct Case {
    const char* name;
    int change;                        // bases added to the last CIGAR operation of record 2
    std::vector<std::string> threads;  // the runs
    std::size_t records;               // written
    std::string log_error;             // "" when no read fails
  };
  // Record 2 is lost when its CIGAR claims 5 bases more than before, which leaves 5 of the 6
  // reads. Claiming 5 fewer is tolerated and all 6 are written.
  const Case cases[] = {
      {"longer", 5, {"1", "4"}, 5,
       "Could not initialize BamRead: Failed to reconstruct the reference sequence: Query sequence index out of "
       "bounds"},
      {"shorter", -5, {"1"}, 6, ""},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that the second change is not added to the first.
    auto edited = original;
    auto& record = edited.records[2];
    ASSERT_FALSE(record.raw_cigar.empty());
    std::uint32_t& last = record.raw_cigar.back();
    // An operation longer than 5 keeps a length of at least 1 after the "shorter" case takes 5
    // away.
    ASSERT_GT(bam_cigar_oplen(last), 5U);
    // Only the length changes, the operation stays: 20 becomes 25 or 15. The sum is unsigned, so
    // adding -5 wraps around to the right result as long as the length is above 5.
    last = bam_cigar_gen(bam_cigar_oplen(last) + c.change, bam_cigar_op(last));
    const auto path = dir.path() / (std::string(c.name) + ".bam");
    alignment_testing::write_bam(path, edited.references, edited.records);
    for (const auto& threads : c.threads) {
      SCOPED_TRACE(std::string(c.name) + " with " + threads + " threads");
      const auto run = align(dir, path, pod5, kmers, threads, c.name);
      ASSERT_EQ(run.result.status, 0) << run.result.err;
      EXPECT_EQ(run.records, c.records);
      if (c.log_error.empty()) {
        EXPECT_EQ(run.log, "");
      } else {
        const auto lines = lines_of(run.log);
        // One line in the whole log means that the other five reads logged nothing and that four
        // threads do not report the failure twice.
        ASSERT_EQ(lines.size(), 1U) << run.log;
        EXPECT_NE(lines[0].find("\tERROR\t"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("Failed to load bam read " + record.name + ": " + c.log_error), std::string::npos)
            << lines[0];
      }
    }
  }
}

TEST(AlignBamInputE2E, TruncatedAndNonBgzfFiles) {
  QUORVEL_REQUIRE_SHARED_FILE(bam, "rna002/wt1.bam");
  QUORVEL_REQUIRE_SHARED_FILE(pod5, "rna002/wt1.pod5");
  QUORVEL_REQUIRE_SHARED_FILE(kmers, "rna002/rna002_5mer_levels_v1.txt");
  quorvel_testing::TempDir dir("quorvel_align_bam_e2e");
  const auto blocks = alignment_testing::bgzf_blocks(read_file(bam));
  // At least one block must remain once the last one, the end-of-file block, is dropped.
  ASSERT_GE(blocks.size(), 2U);

  std::string without_eof;
  // Stops before the last block: of 3 blocks, 0 and 1 are joined.
  for (std::size_t i = 0; i + 1 < blocks.size(); ++i) without_eof += blocks[i];
  const auto truncated = dir.path() / "truncated.bam";
  const auto gzip = dir.path() / "gzip.bam";
  write_bytes(truncated, without_eof);
  write_bytes(gzip, alignment_testing::as_plain_gzip(read_file(bam)));

  const std::string warning =
      "Warning: BAM file '" + truncated.string() + "' has no end-of-file marker: it is probably truncated";
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string(threads) + " threads");
    const auto cut = align(dir, truncated, pod5, kmers, threads, "truncated", "query");
    EXPECT_EQ(cut.result.status, 0) << cut.result.err;
    EXPECT_NE(cut.result.err.find(warning + "\n"), std::string::npos) << cut.result.err;
    EXPECT_NE(cut.log.find("\tWARN\t"), std::string::npos) << cut.log;
    // The log line carries its level in a field of its own, so the nine characters of "Warning: "
    // are cut off before the search.
    EXPECT_NE(cut.log.find(warning.substr(9)), std::string::npos) << cut.log;
    // The dropped block held no records, so the run succeeds with all six reads despite the
    // warning.
    EXPECT_EQ(cut.records, 6U);

    const auto refused = align(dir, gzip, pod5, kmers, threads, "gzip", "query");
    EXPECT_EQ(refused.result.status, 1);
    EXPECT_EQ(lines_of(refused.result.err).back(),
              "Failed to perform alignment: Bam file error: IO error: '" + gzip.string() +
                  "' is not a BGZF-compressed BAM file");
    // `Run::records` would be 0 for an empty output too, so the file's absence is checked
    // directly, under the name that `align` builds.
    EXPECT_FALSE(fs::exists(dir.path() / (std::string("gzip") + threads + ".json")));
  }
}
