// `quorvel` command lines run as a process on generated data: words the options cannot read end
// the run before anything is opened or written (status 2, message on standard error), and
// POD5 directories are searched once per time they are given.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "example_dataset.hpp"
#include "quorvel_testing/run_command.hpp"
#include "quorvel_testing/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using quorvel_testing::lines_of;
using quorvel_testing::read_file;

// Six generated reads in two POD5 files of three, their align output for reformat, and
// directories that reach the POD5 files through links:
//   one/a.pod5 -> reads_0.pod5
//   two/a.pod5 -> reads_0.pod5, two/sub/b.pod5 -> reads_1.pod5
class CommandLine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = std::make_unique<quorvel_testing::TempDir>("quorvel_command_line");
    quorvel_examples::ExampleOptions options;
    options.n_reads = 6;
    options.n_bases = 120;
    options.reads_per_pod5 = 3;
    data_ = quorvel_examples::write_example_dataset(*root_ / "data", options);
    ASSERT_EQ(data_.pod5.size(), 2u);
    fs::create_directories(*root_ / "one");
    fs::create_directories(*root_ / "two" / "sub");
    fs::create_symlink(data_.pod5[0], *root_ / "one" / "a.pod5");
    fs::create_symlink(data_.pod5[0], *root_ / "two" / "a.pod5");
    fs::create_symlink(data_.pod5[1], *root_ / "two" / "sub" / "b.pod5");
    const auto align = quorvel_testing::run_command(
        *root_, QUORVEL_EXECUTABLE,
        {"align", "-b", data_.bam.string(), "-p", (*root_ / "data").string(), "-k", data_.kmer_table.string(), "-o",
         alignment().string(), "-l", "3", "-t", "1"});
    ASSERT_EQ(align.status, 0) << align.err;
  }
  static void TearDownTestSuite() { root_.reset(); }

  static fs::path alignment() { return *root_ / "alignment.parquet"; }

  static std::unique_ptr<quorvel_testing::TempDir> root_;
  static quorvel_examples::ExampleDataset data_;
};

std::unique_ptr<quorvel_testing::TempDir> CommandLine::root_;
quorvel_examples::ExampleDataset CommandLine::data_;

// The names in a directory, without the captured output streams.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name != ".stdout" && name != ".stderr") names.push_back(name);
  }
  return names;
}

}  // namespace

TEST_F(CommandLine, StatusStreamAndOutputOfEachCommandLine) {
  const std::string bam = data_.bam.string();
  const std::string kmers = data_.kmer_table.string();
  const std::string pod5 = data_.pod5[0].string();
  const std::string al = alignment().string();
  const std::string one = (*root_ / "one").string();
  const std::string two = (*root_ / "two").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_contains;            // with status 2: the parse error, nothing else may appear
    std::optional<std::size_t> records = std::nullopt;  // lines of out.json when the run writes one
    std::string record_contains = {};                   // in every line of out.json
  };
  const std::vector<Case> cases = {
      // A known option is never taken as a value.
      {{"align", "-b", bam, "-p", "-k", kmers, "-o", "out.json"}, 2, "a value is required for '--pod5 <POD5>...'", {}},
      {{"align", "-b", bam, "-p", pod5, "-k", kmers, "-o", "out.json", "--log-level", "info", "--log-path", "-t", "1"},
       2, "a value is required for '--log-path <LOG_PATH>'", {}},
      {{"reformat", "-a", al, "-o", "out.tsv", "-m", "AC", "--log-level", "info", "--log-path", "--rna"}, 2,
       "a value is required for '--log-path <LOG_PATH>'", {}},
      {{"reformat", "-a", al, "-o", "out.tsv", "-m", "--output-shape", "melted"}, 2,
       "a value is required for '--motifs <MOTIFS>...'", {}},
      // Lists end at the next option; an unknown one is an error, not a path.
      {{"align", "-b", bam, "-p", pod5, "-5", "-k", kmers, "-o", "out.json"}, 2, "unexpected argument '-5' found", {}},
      // An empty value after "=" is refused, the next word is not taken.
      {{"align", "-b", bam, "-p", pod5, "-k", kmers, "-o", "out.json", "--threads=", "4"}, 2,
       "a value is required for '--threads <THREADS>'", {}},
      {{"align", "-b", bam, "-p", pod5, "-k", kmers, "--out=", "out.json"}, 2, "a value is required for '--out <OUT>'",
       {}},
      // A stray name of the other command.
      {{"reformat", "-a", al, "-o", "out.tsv", "-m", "AC", "-t", "1", "align"}, 2, "unexpected argument 'align' found",
       {}},
      // "-a=both" reads the value "both".
      {{"align", "-b", bam, "-p", pod5, "-k", kmers, "-o", "out.json", "-a=both", "-t", "1"}, 0, "", 3,
       "\"ref_to_signal\""},
      // POD5 inputs: every path is searched on its own.
      {{"align", "-b", bam, "-p", pod5, pod5, "-k", kmers, "-o", "out.json", "-t", "1"}, 0, "", 6},
      {{"align", "-b", bam, "-p", one, one, "-k", kmers, "-o", "out.json", "-t", "1"}, 0, "", 6},
      {{"align", "-b", bam, "-p", two, two + "/sub", "-k", kmers, "-o", "out.json", "-t", "1"}, 0, "", 9},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const fs::path dir = *root_ / ("case" + std::to_string(i));
    fs::create_directories(dir);
    const auto r = quorvel_testing::run_command(dir, QUORVEL_EXECUTABLE, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    if (c.status == 2) {
      EXPECT_TRUE(r.err.starts_with("error: " + c.err_contains)) << r.err;
      // No run started: no output, no log file, nothing else.
      EXPECT_EQ(entries(dir), std::vector<std::string>{});
    }
    if (c.records) {
      const auto lines = lines_of(read_file(dir / "out.json"));
      EXPECT_EQ(lines.size(), *c.records);
      for (const auto& line : lines) EXPECT_NE(line.find(c.record_contains), std::string::npos) << line;
    }
  }
}
