// `quorvel align` on generated data: the bundled example, several POD5 files, reads without
// a usable BAM record.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "columnar/byte_source.hpp"
#include "columnar/ipc_reader.hpp"
#include "example_dataset.hpp"
#include "pod5_reader_api/file.hpp"
#include "quorvel_testing/run_command.hpp"
#include "quorvel_testing/shared_data.hpp"
#include "quorvel_testing/temp_dir.hpp"
#include "support/pod5_writer.hpp"

namespace fs = std::filesystem;

namespace {

using quorvel_testing::lines_of;
using quorvel_testing::read_file;
using quorvel_testing::RunResult;

// Runs the `quorvel` executable as a child process on datasets generated into a temporary folder,
// and judges it by exit status, output files, log and text drawn on a terminal. Helpers for
// starting commands, damaging a POD5 file and reading progress lines come before the tests that
// use them. Checks on counts need a terminal, so those runs go through `script` and the test is
// skipped where that gives no output. Other checks read the output and log files back from the
// folder after the run. With several thread counts, the same expectations must hold for all of
// them.
class TempDir : public quorvel_testing::TempDir {
 public:
  TempDir() : quorvel_testing::TempDir("quorvel_example_e2e") {}
};

// Commands work inside `dir`: tests pass relative names such as "out.json" and then read the file
// back as `dir / "out.json"`.
RunResult run(const TempDir& dir, const std::string& program, const std::vector<std::string>& args) {
  return quorvel_testing::run_command(dir, program, args);
}

// Makes outputs comparable whatever order the records were written in. Repeated lines are kept, so
// a record written twice still shows in the size and in a comparison.
std::vector<std::string> sorted_lines(const fs::path& path) {
  auto lines = lines_of(read_file(path));
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Changes to the pieces of a POD5 file as it is written.
struct Pod5Damage {
  // Applied to the rows before the container is built from them. The default does nothing, so
  // `rewrite_pod5` can call both members without testing for an empty function, and a case sets
  // only the one it needs.
  std::function<void(pod5::testing::Pod5Parts&)> parts = [](pod5::testing::Pod5Parts&) {};
  // Applied last, to the finished container description, where the tables are already serialised
  // bytes.
  std::function<void(pod5::testing::ContainerSpec&)> container = [](pod5::testing::ContainerSpec&) {};
};

// Writes the reads of a POD5 file again, one signal row per read and two rows per signal
// batch, with `damage` done to the new file.
void rewrite_pod5(const fs::path& path, const Pod5Damage& damage) {
  // The function returns void because the ASSERT macros need that. A failed one leaves this
  // function only, not the test that called it.
  auto file = pod5::Pod5File::open(path);
  ASSERT_TRUE(file) << file.error().message();
  std::vector<pod5::testing::ReadWithSignal> reads;
  for (const auto& id : file->read_ids()) {
    auto read = file->get(id);
    ASSERT_TRUE(read) << read.error().message();
    pod5::testing::ReadWithSignal r;
    // The samples must be taken out before the next line moves the whole read away.
    r.samples = std::move(*read->signal);
    r.read = std::move(*read);
    // A moved-from optional still counts as holding a value, so it is cleared explicitly;
    // `samples` is then the only place with the signal.
    r.read.signal.reset();
    reads.push_back(std::move(r));
  }
  // Six reads give the batches {0, 1}, {2, 3} and {4, 5}. The damage cases below rely on this
  // layout when they pick row 2 or batch 1.
  auto parts = pod5::testing::make_parts(reads, {.chunk_samples = 0, .signal_batch_rows = 2});
  damage.parts(parts);
  auto spec = pod5::testing::container_of(parts);
  damage.container(spec);
  pod5::testing::write_file(path, pod5::testing::build_container(spec));
}

// The run's output on a terminal (its spinners draw nothing elsewhere), from `script`; nothing
// where `script` cannot give it one.
std::optional<std::string> on_a_terminal(const TempDir& dir, const std::vector<std::string>& args) {
  // Colour codes would split the counts that the tests search for as plain text, and their digits
  // would be added up as outcomes by `progress_frame`.
  std::string command = "NO_COLOR=1 ";
  // `script -c` takes the command as one string for a shell, so the program and its arguments are
  // quoted one by one.
  command += quorvel_testing::shell_quote(QUORVEL_EXECUTABLE);
  for (const auto& a : args) {
    command += ' ';
    command += quorvel_testing::shell_quote(a);
  }
  // `-q` leaves out the messages of `script` itself, `-e` passes on the exit status of the
  // command, without which the status check below would not see a failed run, and the recording
  // goes to /dev/null.
  const auto r = run(dir, "script", {"-qec", command, "/dev/null"});
  // Tested before the status, so that a missing `script` leads to a skip and not to a failure.
  if (r.out.empty()) return std::nullopt;
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out;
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
  // The log may be absent or empty. At level "error" a line in it would mean that something went
  // wrong.
  EXPECT_FALSE(fs::exists(dir / "log.txt") && !read_file(dir / "log.txt").empty()) << read_file(dir / "log.txt");
  const auto lines = lines_of(read_file(dir / "out.json"));
  ASSERT_EQ(lines.size(), 12u);
  for (const auto& line : lines) {
    const auto record = nlohmann::json::parse(line);
    EXPECT_EQ(record["ref_name"], "synthetic");
    EXPECT_EQ(record["ref_start"], 1);
    EXPECT_EQ(record["query_sequence"].get<std::string>().size(), 200u);
    // 200 bases take 201 entries, one more than the bases, as boundaries between neighbours do.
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
  // 30 reads at 7 per file make four full files and a fifth with the remaining 2.
  ASSERT_EQ(data.pod5.size(), 5u);
  // Reads that the BAM file does not hold count as failures.
  quorvel_examples::write_pod5_for_ids(dir / "data" / "extra.pod5",
                                       {"11111111-2222-4333-8444-555555555555", "11111111-2222-4333-8444-555555555556"},
                                       500);
  // "1" has to come first: its out1.json is what the later thread counts are compared with.
  for (const char* threads : {"1", "4", "8"}) {
    SCOPED_TRACE(std::string(threads) + " threads");
    const std::string out = std::string("out") + threads + ".json";
    const std::string log = std::string("log") + threads + ".txt";
    // The folder is given, so extra.pod5 is read along with the five data files. A queue of 2 and
    // batches of 4 are small against 30 reads, so that their limits matter even with this little
    // data.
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
      // The text stops before the last digit of the id, the only one in which the two extra reads
      // differ, so it matches either of them.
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
  // `std::unique` drops only neighbouring duplicates, hence the sort. Names must be distinct
  // because their number is the expected number of log lines below.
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
        // 24 is the length of "Failed to load bam read " and 36 that of a UUID in text form, so
        // this cuts out just the read id.
        failed.insert(line.substr(at + 24, 36));
        EXPECT_NE(line.find("sm"), std::string::npos) << "the missing tag is named: " << line;
      }
      // Together with the line count above, equal sets mean that each name failed exactly once.
      EXPECT_EQ(failed, std::set<std::string>(names.begin(), names.end()));
      const std::string bytes = read_file(dir / out);
      if (std::string(ext) == "json") {
        EXPECT_TRUE(bytes.empty());
      } else {
        // A complete Parquet file without row groups.
        ASSERT_GE(bytes.size(), 12u);
        // The magic takes 4 bytes at either end and the footer length another 4, hence the minimum
        // of 12. Checking the size first also keeps `size() - 4` from wrapping around.
        EXPECT_EQ(bytes.substr(0, 4), "PAR1");
        EXPECT_EQ(bytes.substr(bytes.size() - 4), "PAR1");
      }
    }
  }
}

// A read whose signal cannot be had is one failed read, whichever errors the POD5 reader
// reports for it (each of them logged): the closing counts add up to the reads of the file.
TEST(ExampleData, ReadsLostInAPod5FileAreCountedOnceEach) {
  struct Case {
    const char* what;
    Pod5Damage damage;
    const char* counts;  // of the closing summary
    // Texts that must all occur in the log. A damaged case expects two different messages although
    // a lost read adds only one to the failures.
    std::vector<std::string> logged;
  };
  // In each case the two outcome counts add up to 6. The XOR with 0xFF inverts all bits of the
  // byte, so it changes whatever its value was.
  const std::vector<Case> cases = {
      {"nothing", {}, "6 reads | 6 ✓  | 0 ✗ ", {}},
      {"one byte of read 2's signal chunk",
       {.parts = [](pod5::testing::Pod5Parts& parts) { parts.signal_rows[2].compressed[0] ^= 0xFF; }},
       "6 reads | 5 ✓  | 1 ✗ ",
       {"Failed to load pod5 read: Signal table error: ", "Failed to load pod5 read: Failed to construct full signal"}},
      {"the signal batch of reads 2 and 3",
       {.container =
            [](pod5::testing::ContainerSpec& spec) {
              auto& bytes = spec.tables[2].bytes;
              auto ipc = columnar::IpcFileReader::open(std::make_shared<columnar::MemoryByteSource>(bytes));
              ASSERT_TRUE(ipc.has_value());
              // Index 1 is the second batch, which holds the rows of reads 2 and 3.
              const auto& block = ipc->record_batch_blocks().at(1);
              // The body starts after the metadata of the block. Only the body is overwritten, so
              // the other batches stay readable and four reads still succeed.
              std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(block.offset + block.metadata_length),
                          block.body_length, 0xFF);
            }},
       "6 reads | 4 ✓  | 2 ✗ ",
       {"Failed to load pod5 read: Arrow error: ", "Failed to load pod5 read: Failed to construct full signal"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder and dataset per case, since `rewrite_pod5` replaces the file in place and
    // damage would otherwise carry over.
    TempDir dir;
    quorvel_examples::ExampleOptions options;
    options.n_reads = 6;
    options.n_bases = 120;
    const auto data = quorvel_examples::write_example_dataset(dir / "data", options);
    ASSERT_EQ(data.pod5.size(), 1u);
    rewrite_pod5(data.pod5[0], c.damage);
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE(std::string(threads) + " threads");
      const std::string log = std::string("log") + threads + ".txt";
      const auto shown = on_a_terminal(dir, {"align", "-b", data.bam.string(), "-p", data.pod5[0].string(), "-k",
                                             data.kmer_table.string(), "-o", std::string("out") + threads + ".json",
                                             "-t", threads, "--log-level", "error", "--log-path", log});
      if (!shown) GTEST_SKIP() << "no terminal can be given to the run (script is missing)";
      EXPECT_NE(shown->find(c.counts), std::string::npos) << *shown;
      const std::string logged = read_file(dir / log);
      for (const auto& text : c.logged) EXPECT_NE(logged.find(text), std::string::npos) << logged;
    }
  }
}

namespace {

struct ProgressFrame {
  std::uint64_t position = 0;
  std::uint64_t outcomes = 0;  // the counts after the position, added up
};

// A frame of a progress line, "... N reads | <counts>" up to the end of its line; nothing for
// a frame of another line.
std::optional<ProgressFrame> progress_frame(std::string_view frame) {
  // Finds the fixed text, reads the position backwards from it and adds up the numbers after it.
  // "Processed 12 reads | 10 ✓  | 2 ✗" gives position 12 and outcomes 10 + 2 = 12.
  constexpr std::string_view kReads = " reads | ";
  const auto at = frame.find(kReads);
  if (at == std::string_view::npos) return std::nullopt;
  auto start = at;
  while (start > 0 && std::isdigit(static_cast<unsigned char>(frame[start - 1])) != 0) --start;
  // Without a digit before the text there is no position, and `std::stoull` would throw on the
  // empty string.
  if (start == at) return std::nullopt;
  ProgressFrame parsed;
  parsed.position = std::stoull(std::string(frame.substr(start, at - start)));
  std::string_view counts = frame.substr(at + kReads.size());
  // Digits on later lines must not be added. When no line end is found, the rest of the frame is
  // taken.
  counts = counts.substr(0, counts.find_first_of("\r\n"));
  std::uint64_t number = 0;
  for (const char c : counts) {
    if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
      number = number * 10 + static_cast<std::uint64_t>(c - '0');
    } else {
      // A byte that is no digit ends the number: it is added and reset to 0, so that further such
      // bytes, including those of the multi-byte marks, add nothing.
      parsed.outcomes += std::exchange(number, 0);
    }
  }
  // Adds a number that runs up to the end of the text, which no later byte has closed.
  parsed.outcomes += number;
  return parsed;
}

}  // namespace

// The progress line of both commands, single- and multi-threaded: "Processed N reads | ..."
// counts in every frame drawn as many outcomes as N.
TEST(ExampleData, EveryProgressFrameCountsAsManyOutcomesAsItsPosition) {
  TempDir dir;
  quorvel_examples::ExampleOptions options;
  options.n_reads = 250;  // beyond the 100 outcomes after which the multi-threaded runs redraw
  options.n_bases = 120;
  const auto data = quorvel_examples::write_example_dataset(dir / "data", options);
  for (const char* threads : {"1", "4"}) {
    const std::string aligned = std::string("aligned") + threads + ".parquet";
    // The order matters: `reformat` reads the Parquet file that `align` has just written for the
    // same thread count.
    const std::vector<std::vector<std::string>> runs = {
        {"align", "-b", data.bam.string(), "-p", (dir / "data").string(), "-k", data.kmer_table.string(), "-o",
         aligned, "-a", "reference", "-l", "3", "-t", threads},
        {"reformat", "-a", aligned, "-o", std::string("motifs") + threads + ".tsv", "-m", "GGA", "--output-shape",
         "melted", "-t", threads},
    };
    for (const auto& args : runs) {
      SCOPED_TRACE(args.front() + ", " + threads + " threads");
      const auto shown = on_a_terminal(dir, args);
      if (!shown) GTEST_SKIP() << "no terminal can be given to the run (script is missing)";
      // Each frame starts by clearing the line.
      std::size_t frames = 0;
      for (std::size_t from = 0; from != std::string::npos;) {
        // The search starts one past `from`, or it would find the clearing sequence of the current
        // frame again.
        const auto next = shown->find("\x1b[2K", from + 1);
        const auto frame = std::string_view(*shown).substr(from, next == std::string::npos ? next : next - from);
        // Advanced before the `continue` below, so that frames of other lines are passed over and
        // the loop ends after the last one.
        from = next;
        const auto parsed = progress_frame(frame);
        if (!parsed) continue;
        ++frames;
        EXPECT_EQ(parsed->position, parsed->outcomes) << frame;
      }
      // Without a recognised frame the comparison above would never have run, and the test would
      // pass having checked nothing.
      EXPECT_GE(frames, 1u) << *shown;
    }
  }
}
