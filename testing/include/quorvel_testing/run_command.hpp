#pragma once
// Running a program as a child process from a test: its exit status and everything it wrote
// to standard output and standard error; or started in the background, for a test that acts
// on it while it runs.

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvel_testing/signal_defaults.hpp"
#include "quorvel_testing/temp_dir.hpp"

namespace quorvel_testing {

// The argument as one single-quoted shell word.
inline std::string shell_quote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

struct RunResult {
  int status = -1;  // the exit status, -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs `program` with the arguments in `dir`, standard input closed. Its output streams are
// captured in `dir`/.stdout and `dir`/.stderr.
inline RunResult run_command(const std::filesystem::path& dir, const std::string& program,
                             const std::vector<std::string>& args) {
  std::string cmd = "cd ";
  cmd += shell_quote(dir.string());
  cmd += " && ";
  cmd += shell_quote(program);
  for (const auto& a : args) {
    cmd += ' ';
    cmd += shell_quote(a);
  }
  const auto out = dir / ".stdout";
  const auto err = dir / ".stderr";
  cmd += " </dev/null >";
  cmd += shell_quote(out.string());
  cmd += " 2>";
  cmd += shell_quote(err.string());
  const int raw = std::system(cmd.c_str());
  RunResult r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

inline RunResult run_command(const TempDir& dir, const std::string& program, const std::vector<std::string>& args) {
  return run_command(dir.path(), program, args);
}

// Runs a shell script with `sh -c` in `dir`, as run_command does; "$@" holds `args`.
inline RunResult run_script(const std::filesystem::path& dir, const std::string& script,
                            const std::vector<std::string>& args) {
  std::vector<std::string> all{"-c", script, "sh"};
  all.insert(all.end(), args.begin(), args.end());
  return run_command(dir, "/bin/sh", all);
}

// Starts `argv` (its program searched on the PATH) in `dir` as a child process: standard
// input closed, standard output and error into `dir`/.stdout and `dir`/.stderr, every signal
// at its default disposition (the test may signal it). The caller waits for it.
inline pid_t spawn_in(const std::filesystem::path& dir, std::vector<std::string> argv) {
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here: the test's process may have other threads.
    restore_default_signals();
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(".stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(".stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execvp(raw[0], raw.data());
    ::_exit(127);
  }
  return pid;
}

// A child process that spawn_in starts: killed and reaped when it is let go of before it ends.
class SpawnedProcess {
 public:
  SpawnedProcess(const std::filesystem::path& dir, std::vector<std::string> argv)
      : pid_(spawn_in(dir, std::move(argv))) {}
  ~SpawnedProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;

  // The child's process id; -1 once it has ended (and was reaped).
  pid_t pid() const { return pid_; }

  // Whether the child has ended (its status is then kept for `wait`); true for a child that
  // could not be started.
  bool ended() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = status;
    pid_ = -1;
    return true;
  }

  // Sends the signal to the child, unless it has ended (kill(0 or -1, …) would reach others).
  void signal(int signal_number) const {
    if (pid_ > 0) ::kill(pid_, signal_number);
  }

  // Waits for the child's end; its exit status, -1 when it did not exit normally (or could not
  // be started).
  int wait() {
    if (int status = 0; pid_ > 0 && ::waitpid(std::exchange(pid_, -1), &status, 0) > 0) status_ = status;
    return status_ && WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
  }

 private:
  pid_t pid_;  // -1 when the child could not be started, or once it has been reaped
  std::optional<int> status_;  // the child's wait status, once it has been reaped
};

}  // namespace quorvel_testing
