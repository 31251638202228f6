// A reader that goes away early from an output written directly (`-o` a link to /dev/stdout,
// `| head -c 100`): every write after it has gone fails and raises SIGPIPE, the rest of a
// partial write among them, yet that is one end of the run: it stops and joins its threads and
// ends with 141. The runs have testing/thread_watch/ loaded, which reports a thread neither
// joined nor detached when the process ends; repeated, since the writes that find the reader
// gone race with the signal thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "quorvel_testing/run_command.hpp"
#include "quorvel_testing/signal_defaults.hpp"
#include "support/output_lifecycle.hpp"
#include "support/thread_watch.hpp"

namespace fs = std::filesystem;

namespace {

using namespace output_lifecycle;

// Runs `argv` in `dir` with its standard output into a pipe whose reader takes `take` bytes and
// then goes, as `| head -c 100` does, and its standard error into `dir`/.stderr. Its exit
// status; -1 when it did not exit normally.
int run_into_a_reader_that_goes(const fs::path& dir, std::vector<std::string> argv, std::size_t take) {
  std::vector<char*> raw;
  for (auto& word : argv) raw.push_back(word.data());
  raw.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here.
    quorvel_testing::restore_default_signals();
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    const int in = ::open("/dev/null", O_RDONLY);
    const int err = ::open(".stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(fds[1], 1);
    ::dup2(err, 2);
    ::execvp(raw[0], raw.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  char buffer[4096];
  for (std::size_t taken = 0; taken < take;) {
    const ssize_t n = ::read(fds[0], buffer, std::min(sizeof buffer, take - taken));
    if (n <= 0) break;
    taken += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class BrokenPipeThreads : public OutputLifecycle {
 protected:
  // `runs` runs of `args` (relative to the test's folder, writing to the link `output` to
  // /dev/stdout) into a reader that takes 100 bytes and goes. Each must end with 141, its
  // threads joined, no temporary file left.
  void expect_one_orderly_end(const std::vector<std::string>& args, const std::string& output, int runs) {
    fs::create_symlink("/dev/stdout", out_ / output);
    const fs::path log = out_ / "threads.log";
    std::vector<std::string> argv = thread_watch::env_words(log);
    argv.push_back(QUORVEL_EXECUTABLE);
    argv.insert(argv.end(), args.begin(), args.end());
    int failed = 0;
    for (int run = 0; run < runs; ++run) {
      fs::remove(log);
      const int status = run_into_a_reader_that_goes(out_, argv, 100);
      const auto faults = thread_watch::faults(log);
      const auto names = names_in(out_);
      const bool temporary_left = std::any_of(names.begin(), names.end(), [](const std::string& name) {
        return name.find(".tmp-") != std::string::npos;
      });
      if (status == 128 + SIGPIPE && faults.empty() && !temporary_left) continue;
      ++failed;
      std::string why = "run " + std::to_string(run) + ": status " + std::to_string(status);
      for (const auto& fault : faults) why += "\n  " + fault;
      if (temporary_left) why += "\n  a temporary file was left";
      ADD_FAILURE() << why << "\n  standard error: " << quorvel_testing::read_file(out_ / ".stderr");
    }
    EXPECT_EQ(failed, 0) << "of " << runs << " runs";
  }
};

}  // namespace

TEST_F(BrokenPipeThreads, MultiThreadedAlignIntoAReaderThatGoesEndsOnceWithItsThreadsJoined) {
  expect_one_orderly_end(with(align("piped.json", "6"), {"--output-batch-size", "1", "-f"}), "piped.json", 40);
}

TEST_F(BrokenPipeThreads, MultiThreadedReformatIntoAReaderThatGoesEndsOnceWithItsThreadsJoined) {
  expect_one_orderly_end(with(reformat("piped.tsv", "6", "200"), {"--input-chunk-size", "1", "-f"}), "piped.tsv", 20);
}
