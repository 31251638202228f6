// A SIGPIPE raised by the output writer of a multi-threaded run (not by the last write of the
// output): the run ends with status 141 and logs no error for the write that the reader's
// going made fail.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quorvel_testing/run_command.hpp"
#include "support/fifo_reader.hpp"
#include "support/output_lifecycle.hpp"

namespace fs = std::filesystem;

namespace {

using namespace output_lifecycle;
using quorvel_testing::read_file;

class SigpipeInTheOutputWriter : public OutputLifecycle {};

// The length of the longest line of `text`, its line end included.
std::size_t longest_line(const std::string& text) {
  std::size_t longest = 0;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size() - 1);
    longest = std::max(longest, end + 1 - start);
    start = end + 1;
  }
  return longest;
}

}  // namespace

// `align -t 4` writes each record as it comes (`--output-batch-size 1`) into a FIFO whose
// buffer is a page; the reader takes one byte and goes. At most a page and a byte have then
// left the run, and more than the last write (the last line and the byte held for it) is still
// to come: the write that fails is the writer thread's, before the last one.
TEST_F(SigpipeInTheOutputWriter, AReaderGoneMidOutputEndsAMultiThreadedAlignWithoutAnError) {
  const std::vector<std::string> args =
      with(align("out.json", "4"), {"--output-batch-size", "1", "--log-level", "error", "--log-path", "run.log"});
  // The same run into a file: what the reader would get.
  fs::create_directories(out_ / "file");
  const auto reference = quorvel_testing::run_command(out_ / "file", QUORVEL_EXECUTABLE, args);
  ASSERT_EQ(reference.status, 0) << reference.err;
  const std::string output = read_file(out_ / "file" / "out.json");
  fs::remove_all(out_ / "file");

  auto reader = std::make_unique<FifoReader>(out_ / "out.json");
  ASSERT_TRUE(reader->open());
  const auto page = reader->shrink();
  ASSERT_GT(page, 0U);
  ASSERT_GT(output.size(), page + 1 + longest_line(output) + 1)
      << "the output must outlast the pipe's buffer and the last write for the writer thread's write to fail";

  quorvel_testing::SpawnedProcess run(out_, with({QUORVEL_EXECUTABLE}, with(args, {"--force-overwrite"})));
  const auto ended = [&run] { return run.ended(); };
  ASSERT_TRUE(reader->read_until(1, ended)) << read_file(out_ / ".stderr");
  ASSERT_EQ(reader->received(), 1U);
  reader.reset();  // the reader goes

  EXPECT_EQ(run.wait(), 128 + SIGPIPE) << read_file(out_ / ".stderr");
  EXPECT_EQ(read_file(out_ / ".stderr"), "");
  EXPECT_EQ(read_file(out_ / "run.log"), "") << "the write that the reader's going made fail was logged as an error";
  EXPECT_EQ(names_in(out_), (std::set<std::string>{".stderr", ".stdout", "out.json", "run.log"}));
}
