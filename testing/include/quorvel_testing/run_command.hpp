#pragma once
// Running a program as a child process from a test: its exit status and everything it wrote
// to standard output and standard error.

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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

}  // namespace quorvel_testing
