// The test processes' own helpers for child processes: what they report when a child cannot
// be started, and that a run let go of does not outlive its test.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quorvel_testing/run_command.hpp"
#include "quorvel_testing/temp_dir.hpp"
#include "quorvel_testing/thread_limit.hpp"
#include "quorvel_testing/traced_run.hpp"

namespace {

using quorvel_testing::SpawnedProcess;
using quorvel_testing::TempDir;
using quorvel_testing::TracedRun;

// The state letter of /proc/PID/stat ('Z' for a process that has ended but is not yet reaped);
// nothing once the process is gone.
std::string state_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return "";
  const auto name_end = line.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= line.size() ? "" : line.substr(name_end + 2, 1);
}

// Waits (up to 60 s) until process `pid` has ended; false when it still runs then.
bool ends(pid_t pid) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    const std::string state = state_of(pid);
    if (state.empty() || state == "Z" || state == "X") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace

// A child that could not be started (no process may be started) has no exit status, least of
// all a success.
TEST(SpawnedProcess, AChildThatCouldNotBeStartedDidNotSucceed) {
  TempDir dir;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!quorvel_testing::forbid_thread_starts()) ::_exit(77);
    SpawnedProcess child(dir.path(), {"true"});
    if (child.pid() != -1) ::_exit(2);  // started after all: the limit did not hold
    ::_exit(child.ended() && child.wait() == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "process starts cannot be forbidden here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a success reported; 2: the child was started";
}

// A traced run let go of before it ends (as when an assertion fails) ends with it, not only
// its tracer.
TEST(TracedRun, ARunLetGoOfBeforeItEndsIsKilled) {
  if (!quorvel_testing::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
  TempDir dir;
  pid_t traced = 0;
  {
    TracedRun run(dir.path(), "openat", "inject=openat:delay_exit=1", "sleep", {"600"});
    ASSERT_TRUE(run.wait_until([&](pid_t pid) {
      traced = pid;
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      return std::getline(comm, name) && name == "sleep";
    })) << run.err();
  }
  EXPECT_TRUE(ends(traced)) << "the traced process " << traced << " still runs";
}
