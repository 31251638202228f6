// A help or version text written to a standard output that does not block (a pipe shared with
// a process that set it so) and is full: the run waits for its reader, as a write that blocks
// would, and the reader gets the whole text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quorvel_testing/run_command.hpp"
#include "quorvel_testing/signal_defaults.hpp"
#include "quorvel_testing/temp_dir.hpp"

namespace {

struct Drained {
  int status = -1;          // the run's exit status; -1 when it did not exit normally
  std::string text;         // what the run wrote, after the bytes that filled the pipe
  std::string error_text;   // its standard error
};

// Runs the tool with `args`, its standard output a pipe that does not block and that this test
// has filled; the test reads nothing for a moment, then everything to the end.
Drained run_into_a_full_pipe(const quorvel_testing::TempDir& dir, const std::vector<std::string>& args) {
  Drained drained;
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return drained;
  std::size_t filled = 0;
  const std::string block(4096, 'f');
  for (;;) {
    const ssize_t n = ::write(fds[1], block.data(), block.size());
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // The last page may have room left for less than a block.
  while (::write(fds[1], "f", 1) == 1) ++filled;

  std::vector<std::string> argv{QUORVEL_EXECUTABLE};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& word : argv) raw.push_back(word.data());
  raw.push_back(nullptr);
  const std::string error_path = (dir / "stderr").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    quorvel_testing::restore_default_signals();
    const int in = ::open("/dev/null", O_RDONLY);
    const int err = ::open(error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(fds[1], 1);  // the pipe's file description, which does not block
    ::dup2(err, 2);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The run meets the full pipe, then its reader comes back.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::fcntl(fds[0], F_SETFL, 0);
  std::string all;
  char buffer[4096];
  for (ssize_t n = 0; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) drained.status = WEXITSTATUS(status);
  if (all.size() >= filled) drained.text = all.substr(filled);
  drained.error_text = quorvel_testing::read_file(error_path);
  return drained;
}

}  // namespace

TEST(HelpIntoAFullPipe, TheRunWaitsForTheReaderAndTheWholeTextArrives) {
  quorvel_testing::TempDir dir("quorvel_help_full_pipe");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"--help"}, {"align", "--help"}, {"help", "reformat"}}) {
    SCOPED_TRACE(args.back());
    // The same text into a file: what the reader must get.
    const auto expected = quorvel_testing::run_command(dir, QUORVEL_EXECUTABLE, args);
    ASSERT_EQ(expected.status, 0) << expected.err;
    ASSERT_FALSE(expected.out.empty());
    const Drained drained = run_into_a_full_pipe(dir, args);
    EXPECT_EQ(drained.status, 0) << drained.error_text;
    EXPECT_EQ(drained.error_text, "");
    EXPECT_EQ(drained.text, expected.out);
  }
}
