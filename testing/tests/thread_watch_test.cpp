// The thread watch itself (testing/thread_watch/thread_watch.c), loaded into a probe that starts
// threads in one way each: every way of starting a thread outside helper::named_thread is
// reported, however the thread ends, and named_thread's threads, joined, and the threads named
// on the list pass.
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvel_testing/run_command.hpp"
#include "quorvel_testing/temp_dir.hpp"

namespace {

using quorvel_testing::read_file;
using quorvel_testing::run_command;
using quorvel_testing::TempDir;

struct Case {
  std::string name;
  std::string way;  // the probe's argument
  std::string left_to_the_end;
  std::vector<std::string> faults;  // each is on a fault line, and every fault line holds one
  std::string summary{};            // the "threads: " line, when given
};

// The lines of `log` that start with `start`, without it.
std::vector<std::string> lines_starting(const std::string& log, const std::string& start) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(start)) lines.push_back(line.substr(start.size()));
  }
  return lines;
}

}  // namespace

TEST(ThreadWatch, ReportsEveryThreadStartedOutsideNamedThreadAndPassesTheOthers) {
  const std::string unseen_and_running =
      "still runs, started where the watch does not see a start (not by pthread_create)";
  const std::vector<Case> cases = {
      {"threads of named_thread joined, and threads on the list left running", "named-thread",
       "left-running,signals", {}, "4 started, 2 joined, left to the end: left-running, signals"},
      {"a thread of named_thread left running, not on the list", "named-thread", "signals",
       {"thread 3 'left-running' was detached"}},
      {"a std::thread that names itself and is joined", "std-thread-named", "own-thread,signals",
       {}, "1 started, 1 joined, left to the end: "},
      {"a std::thread that names itself and is joined, not on the list", "std-thread-named", "signals",
       {"thread 1 'own-thread' was started outside helper::named_thread"}},
      {"a std::thread started with every signal blocked, named by its starter and joined", "std-thread-blocked",
       "signals", {"thread 1 'own-thread' was started outside helper::named_thread"}},
      {"a thread of a pthread_create found by dlsym, joined", "dlsym-joined", "signals",
       {"thread 1 (never named) was joined, but started where the watch does not see a start (not by "
        "pthread_create)"}},
      {"a thread of a pthread_create found by dlsym, running", "dlsym-running", "signals", {unseen_and_running}},
      {"a raw clone, running", "clone", "signals", {unseen_and_running}},
      {"timer_create's SIGEV_THREAD", "timer", "signals", {unseen_and_running}},
      {"thrd_create, joined", "thrd", "signals",
       {"thread 1 (never named) was started by thrd_create, outside helper::named_thread"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("thread_watch");
    const auto log_path = dir / "threads.log";
    const char* asan = std::getenv("ASAN_OPTIONS");
    const auto result = run_command(
        dir, "env",
        {"LD_PRELOAD=" + std::string(QUORVEL_THREAD_WATCH_LIBRARY), "QUORVEL_THREAD_WATCH_LOG=" + log_path.string(),
         "QUORVEL_THREAD_WATCH_LEFT_TO_THE_END=" + c.left_to_the_end,
         // A sanitizer build: its runtime need not be the first library loaded.
         "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0",
         QUORVEL_THREAD_WATCH_PROBE, c.way});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string log = read_file(log_path);
    const auto summary = lines_starting(log, "threads: ");
    ASSERT_EQ(summary.size(), 1u) << log;
    if (!c.summary.empty()) {
      EXPECT_EQ(summary[0], c.summary);
    }
    const auto faults = lines_starting(log, "fault: ");
    for (const auto& expected : c.faults) {
      bool found = false;
      for (const auto& fault : faults) found = found || fault.find(expected) != std::string::npos;
      EXPECT_TRUE(found) << "no fault \"" << expected << "\" in\n" << log;
    }
    for (const auto& fault : faults) {
      bool expected = false;
      for (const auto& text : c.faults) expected = expected || fault.find(text) != std::string::npos;
      EXPECT_TRUE(expected) << "an unexpected fault: " << fault;
    }
  }
}
