// A signal at any moment of a multi-threaded run's start-up: no thread of the tool outlives
// the run. `reformat` starts the threads that read its Parquet input ahead (`parquet-read-N`)
// while it opens that input, before its queues and their threads exist: the run must stop
// them too. Each run holds the start of its K-th thread (the held-calls library), is signalled
// meanwhile, then let go: every moment between two thread starts is met once. The runs have
// testing/thread_watch/ loaded, which reports a thread neither joined nor detached when the
// process ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "quorvel_testing/held_run.hpp"
#include "support/output_lifecycle.hpp"
#include "support/thread_watch.hpp"

namespace fs = std::filesystem;

namespace {

using namespace output_lifecycle;

class StartupSignalThreads : public OutputLifecycle {
 protected:
  // Runs `args` once for each of the first `starts` thread starts (the signal thread's aside),
  // holding that start until SIGTERM has been sent and the signal thread has had the time to
  // act on it. Each run must end with 143, its threads joined, no temporary file left.
  void expect_every_thread_joined(const std::vector<std::string>& args, int starts) {
    const fs::path log = out_ / "threads.log";
    const fs::path release = out_ / "release";
    std::vector<std::string> words = thread_watch::env_words(log, QUORVEL_HELD_CALLS_LIBRARY);
    const std::string program = words.front();
    words.erase(words.begin());
    words.push_back(QUORVEL_EXECUTABLE);
    words.insert(words.end(), args.begin(), args.end());
    for (int start = 2; start <= starts; ++start) {
      SCOPED_TRACE("signalled while thread start " + std::to_string(start) + " is held");
      fs::remove(log);
      fs::remove(release);
      quorvel_testing::HeldRun run(out_, QUORVEL_HELD_CALLS_LIBRARY,
                                   "pthread_create#" + std::to_string(start) + "=?" + release.string(),
                                   out_ / "held.log", program, words);
      if (!run.wait_until_held("pthread_create")) {
        ADD_FAILURE() << "the run ended before thread start " << start << ": status " << run.wait() << "\n"
                      << run.err();
        continue;
      }
      run.signal(SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::ofstream(release).put('\n');
      EXPECT_EQ(run.wait(), 128 + SIGTERM) << run.err();
      EXPECT_EQ(thread_watch::faults(log), std::vector<std::string>{}) << run.err();
      for (const auto& name : names_in(out_)) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    }
  }
};

}  // namespace

// Threads: the signal thread, the start-up spinner's ticker, four Parquet readers, then the
// progress thread, the writer, four workers and the producer.
TEST_F(StartupSignalThreads, MultiThreadedReformatSignalledAtEachThreadStartJoinsEveryThread) {
  expect_every_thread_joined(reformat("out.tsv", "4"), 9);
}

// Threads: the signal thread, the start-up spinner's ticker, then the progress thread, the
// writer, the workers and the producer.
TEST_F(StartupSignalThreads, MultiThreadedAlignSignalledAtEachThreadStartJoinsEveryThread) {
  expect_every_thread_joined(align("out.parquet", "4"), 6);
}
