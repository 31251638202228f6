// Runs whose output is written in place, to a log they reach through a link to /dev/stdout,
// and one of whose writes fails (a full disk, a quota, a file size limit): the run ends with
// status 1 and the log keeps everything it held before the run, byte for byte. What the run
// wrote before the failure may follow it, as in a pipe, but nothing else.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "quorvel_testing/run_command.hpp"
#include "quorvel_testing/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using quorvel_testing::read_file;
using quorvel_testing::RunResult;

// Runs the command in $4.. with its output (-o $3, forced) a link to /dev/stdout, the held-calls
// library loaded with the rule $2 (none when empty). $1 says what the run's standard output is:
// "append" the log opened for appending (`>> log`); "after" a new log that the shell has
// first written the earlier content to (`{ cat before; run; } > log`).
constexpr const char* kInPlaceRun = R"(
redirect=$1 rule=$2 out=$3
shift 3
ln -s /dev/stdout "$out" || exit 90
run() {
  if [ -n "$rule" ]; then
    LD_PRELOAD="$HELD_CALLS_LIBRARY" QUORVEL_HELD_CALLS="$rule" QUORVEL_HELD_CALLS_LOG=held.log \
      ASAN_OPTIONS="$ASAN_OPTIONS:verify_asan_link_order=0" "$@" -o "$out" -f
  else
    "$@" -o "$out" -f
  fi
}
if [ "$redirect" = append ]; then
  cp before log && run "$@" >> log
else
  { cat before; run "$@"; } > log
fi
)";

// The generated reads, and their alignment (with signal) for reformat.
class OutputInPlaceFailure : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = std::make_unique<quorvel_testing::TempDir>("quorvel_in_place_failure");
    const auto data = quorvel_testing::run_command(*root_, QUORVEL_EXAMPLE_DATA,
                                                   {"data", "--reads", "6", "--bases", "120"});
    ASSERT_EQ(data.status, 0) << data.err;
    const auto aligned =
        quorvel_testing::run_command(*root_, QUORVEL_EXECUTABLE, with(align(), {"-l", "3", "-o", "alignment.parquet"}));
    ASSERT_EQ(aligned.status, 0) << aligned.err;
  }
  static void TearDownTestSuite() { root_.reset(); }

  static std::vector<std::string> align() {
    const fs::path data = *root_ / "data";
    return {"align", "-b", (data / "reads.bam").string(), "-p", data.string(),
            "-k", (data / "kmer_levels.txt").string(), "-t", "1"};
  }
  static std::vector<std::string> reformat() {
    return {"reformat", "-a", (*root_ / "alignment.parquet").string(),
            "-m", "GGA", "--output-shape", "melted", "-t", "1"};
  }
  static std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // The in-place run of the tool with `command` in `dir` (see kInPlaceRun).
  static RunResult run_in_place(const fs::path& dir, const std::string& redirect, const std::string& rule,
                                const std::string& output, const std::vector<std::string>& command) {
    std::vector<std::string> args{redirect, rule, output, QUORVEL_EXECUTABLE};
    args.insert(args.end(), command.begin(), command.end());
    const std::string script = std::string("HELD_CALLS_LIBRARY=") +
                               quorvel_testing::shell_quote(QUORVEL_HELD_CALLS_LIBRARY) + "\n" + kInPlaceRun;
    return quorvel_testing::run_script(dir, script, args);
  }

  static std::unique_ptr<quorvel_testing::TempDir> root_;
};

std::unique_ptr<quorvel_testing::TempDir> OutputInPlaceFailure::root_;

// Earlier content of the log: 588,895 bytes of numbered lines.
std::string earlier_log() {
  std::string text;
  for (int i = 1; i <= 100000; ++i) text += std::to_string(i) + "\n";
  return text;
}

TEST_F(OutputInPlaceFailure, AFailedWriteKeepsWhatTheLogHeldBefore) {
  struct Case {
    const char* name;
    std::vector<std::string> command;  // without the output
    std::string output;                // the link's name; its extension picks the format
    std::string rule;                  // the write that fails
    std::string cause;                 // the system's text for that failure
    bool wrote_before;                 // whether part of the output was written before it
  };
  const std::string enospc = "No space left on device";
  const std::vector<Case> cases = {
      // The first block fails: a cut back to the run's own bytes would empty the log.
      {"align, JSON lines", align(), "so.json", "write~\"read_id\":=!28", enospc, false},
      // The second one-line block fails after the first was written: a cut back would fall in
      // the middle of the earlier content.
      {"align, JSON lines, one line a block", with(align(), {"--output-batch-size", "1"}), "so.json",
       "write#2~\"read_id\":=!122", "Disk quota exceeded", true},
      {"align, Parquet", align(), "so.parquet", "write~PAR1=!28", enospc, false},
      // The footer fails after every row group was written.
      {"align, Parquet, one row a row group", with(align(), {"--output-batch-size", "1"}), "so.parquet",
       "write~ARROW:schema=!27", "File too large", true},
      {"reformat, TSV", reformat(), "so.tsv", "write~read_id=!28", enospc, false},
      {"reformat, Parquet", reformat(), "so.parquet", "write~PAR1=!28", enospc, false},
      {"reformat, Parquet, one row a row group", with(reformat(), {"--output-batch-size", "1"}), "so.parquet",
       "write~ARROW:schema=!122", "Disk quota exceeded", true},
  };
  const std::string before = earlier_log();
  ASSERT_EQ(before.size(), 588895u);
  for (const auto& c : cases) {
    // The output as a file of its own: what the run writes in place too.
    const std::string reference = "reference" + fs::path(c.output).extension().string();
    const auto to_file = quorvel_testing::run_command(*root_, QUORVEL_EXECUTABLE, with(c.command, {"-o", reference}));
    ASSERT_EQ(to_file.status, 0) << c.name << ": " << to_file.err;
    const std::string output = read_file(*root_ / reference);
    ASSERT_FALSE(output.empty()) << c.name;
    fs::remove(*root_ / reference);
    for (const std::string redirect : {"append", "after"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + redirect);
      const fs::path dir = *root_ / "case";
      fs::remove_all(dir);
      fs::create_directories(dir);
      {
        std::ofstream(dir / "before", std::ios::binary) << before;
      }
      // Without a failure the run writes its whole output after the earlier content.
      const auto whole = run_in_place(dir, redirect, "", c.output, c.command);
      ASSERT_EQ(whole.status, 0) << whole.err;
      ASSERT_TRUE(read_file(dir / "log") == before + output) << "a successful run did not append its output";
      fs::remove(dir / c.output);

      const auto failed = run_in_place(dir, redirect, c.rule, c.output, c.command);
      EXPECT_EQ(failed.status, 1) << failed.err;
      EXPECT_NE(read_file(dir / "held.log").find("failed write"), std::string::npos) << "no write was failed";
      EXPECT_NE(failed.err.find(c.cause), std::string::npos) << failed.err;
      const std::string log = read_file(dir / "log");
      if (!log.starts_with(before)) {
        ADD_FAILURE() << "the earlier content of the log changed; the log has " << log.size() << " bytes";
        continue;
      }
      // What the run wrote before the failure may stay, as in a pipe; nothing else.
      const std::string left = log.substr(before.size());
      EXPECT_EQ(!left.empty(), c.wrote_before) << left.size() << " bytes of the output left";
      EXPECT_LT(left.size(), output.size());
      EXPECT_TRUE(output.starts_with(left)) << "the run left " << left.size() << " bytes that are not its output";
    }
  }
}

}  // namespace
