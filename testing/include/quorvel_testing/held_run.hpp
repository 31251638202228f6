#pragma once
// A program run with some of its calls held (or failed), as on a file system that hangs: the
// library of testing/held_calls/ is loaded into it (LD_PRELOAD) with the rules the test gives
// (see held_calls.c). The held thread holds every signal, as a thread in an uninterruptible
// system call does; the process may end meanwhile, and the hold ends with it. The library
// logs "held CALL" when a hold starts, "released CALL" when it is over and "failed CALL" when
// it fails a call; a rule it cannot read ends the run at once with status 125.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorvel_testing/run_command.hpp"
#include "quorvel_testing/temp_dir.hpp"

namespace quorvel_testing {

class HeldRun {
 public:
  // `program` with `args` run in `dir` as spawn_in starts it; `held_calls` are the library's
  // rules, `log` its log.
  HeldRun(const std::filesystem::path& dir, const std::filesystem::path& library, const std::string& held_calls,
          const std::filesystem::path& log, const std::string& program, const std::vector<std::string>& args)
      : dir_(dir), log_(log), process_(dir, command(library, held_calls, log, program, args)) {}

  // Waits (up to 60 s) until `call` has been held `times` times; false when the run ends first.
  bool wait_until_held(const std::string& call, int times = 1) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      if (holds_of(call) >= times) return true;
      if (ended()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // The run's process id (the program's: `env` runs it in its own place); -1 once it has ended.
  pid_t pid() const { return process_.pid(); }

  // Whether the run has ended (its status is then kept for `wait`).
  bool ended() { return process_.ended(); }

  // Sends the signal to the run, unless it has ended.
  void signal(int signal_number) const { process_.signal(signal_number); }

  // The exit status; -1 when the run did not exit normally.
  int wait() { return process_.wait(); }

  std::string log() const { return read_file(log_); }
  // How many holds of `call` have started.
  int holds_of(const std::string& call) const {
    const std::string text = log();
    const std::string line = "held " + call + "\n";
    int count = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++count;
    return count;
  }
  // Whether a held call was released before the run ended: the run waited for it.
  bool waited_for_a_held_call() const { return log().find("released ") != std::string::npos; }
  std::string err() const { return read_file(dir_ / ".stderr"); }

 private:
  // The run under `env`, which loads the library with its rules; the log starts empty.
  static std::vector<std::string> command(const std::filesystem::path& library, const std::string& held_calls,
                                          const std::filesystem::path& log, const std::string& program,
                                          const std::vector<std::string>& args) {
    std::error_code ec;
    std::filesystem::remove(log, ec);
    // A sanitizer build: its runtime need not be the first library loaded.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> argv{"env",
                                  "LD_PRELOAD=" + library.string(),
                                  "QUORVEL_HELD_CALLS=" + held_calls,
                                  "QUORVEL_HELD_CALLS_LOG=" + log.string(),
                                  "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") +
                                      ":verify_asan_link_order=0",
                                  program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  std::filesystem::path dir_;
  std::filesystem::path log_;
  SpawnedProcess process_;
};

}  // namespace quorvel_testing
