#pragma once
// A program run under strace, which delays (or fails) the system calls the test names, so
// that the test can act while one of them is under way; and what a test looks at meanwhile.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "quorvel_testing/run_command.hpp"
#include "quorvel_testing/signals.hpp"
#include "quorvel_testing/temp_dir.hpp"
#include "quorvel_testing/unprivileged.hpp"

namespace quorvel_testing {

// `program` with `args` run in `dir` under strace (`syscalls` traced, `inject` strace's
// injection expression), as spawn_in starts it. With `unprivileged`, the run is that of
// run_unprivileged.
class TracedRun {
 public:
  TracedRun(const std::filesystem::path& dir, const std::string& syscalls, const std::string& inject,
            const std::string& program, const std::vector<std::string>& args, bool unprivileged = false)
      : dir_(dir), process_(dir, command(syscalls, inject, program, args, unprivileged)) {}
  // A run let go of before it ends (an assertion failed) is killed, not only strace: without
  // its tracer it would run on, writing into the test's folder.
  ~TracedRun() { signal(SIGKILL); }
  TracedRun(const TracedRun&) = delete;
  TracedRun& operator=(const TracedRun&) = delete;

  // Waits (up to 60 s) until `ready` holds for the traced process; false when the run ends
  // first.
  template <class Ready>
  bool wait_until(Ready ready) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      const pid_t traced = traced_pid();
      if (traced > 0 && ready(traced)) return true;
      if (process_.ended()) return false;
      ::usleep(500);
    }
    return false;
  }

  // Sends the signal to the run, unless it has ended (kill(0, …) would reach the test's own
  // process group).
  void signal(int signal_number) const {
    if (const pid_t traced = traced_pid(); traced > 0) ::kill(traced, signal_number);
  }
  // Sends the signal and waits until its handler waits for the output; false when it does not
  // (or the run has ended).
  bool signal_until_its_handler_waits(int signal_number) const {
    const pid_t traced = traced_pid();
    return traced > 0 && send_signal_and_wait_until_its_handler_waits(traced, signal_number);
  }

  // The exit status (strace ends with its tracee's); -1 when it did not exit normally.
  int wait() { return process_.wait(); }

  std::string err() const { return read_file(dir_ / ".stderr"); }

 private:
  static std::vector<std::string> command(const std::string& syscalls, const std::string& inject,
                                          const std::string& program, const std::vector<std::string>& args,
                                          bool unprivileged) {
    std::vector<std::string> argv{"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + syscalls, "-e", inject};
    if (unprivileged && ::geteuid() == 0) {
      const auto prefix = as_nobody_prefix();
      argv.insert(argv.end(), prefix.begin(), prefix.end());
    }
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // The process strace started (the program, or setpriv until it runs the program); 0 before
  // it exists.
  pid_t traced_pid() const {
    const pid_t strace = process_.pid();
    if (strace <= 0) return 0;
    std::ifstream children("/proc/" + std::to_string(strace) + "/task/" + std::to_string(strace) + "/children");
    pid_t child = 0;
    children >> child;
    return child;
  }

  std::filesystem::path dir_;
  SpawnedProcess process_;
};

// Whether strace can trace a process here.
inline bool strace_can_trace() {
  static const bool can =
      run_command(std::filesystem::temp_directory_path(), "/bin/sh", {"-c", "strace -f -qq -o /dev/null true"})
          .status == 0;
  return can;
}

// Whether a thread of process `pid` is in one of the system calls `numbers`.
inline bool in_system_call(pid_t pid, std::initializer_list<long> numbers) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream syscall(task.path() / "syscall");
    long number = -1;
    syscall >> number;
    if (std::find(numbers.begin(), numbers.end(), number) != numbers.end()) return true;
  }
  return false;
}

}  // namespace quorvel_testing
