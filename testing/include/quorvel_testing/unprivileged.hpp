#pragma once
// Running a program as an unprivileged user: as the user "nobody" when the test runs as root,
// as the test's own user otherwise.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quorvel_testing/run_command.hpp"

namespace quorvel_testing {

// The user (and group) "nobody".
inline constexpr uid_t kNobody = 65534;

// The words that run a command as "nobody" with setpriv (`setpriv ... <command>`).
inline std::vector<std::string> as_nobody_prefix() {
  const std::string id = std::to_string(kNobody);
  return {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
}

// Runs `program` with `args` in `dir` as an unprivileged user (status 77 when that cannot be
// done), as run_command does.
inline RunResult run_unprivileged(const std::filesystem::path& dir, const std::string& program,
                                  const std::vector<std::string>& args) {
  if (::geteuid() != 0) return run_command(dir, program, args);
  const std::string id = std::to_string(kNobody);
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  return run_script(dir,
                    "command -v setpriv >/dev/null || exit 77; "
                    "setpriv --reuid=" + id + " --regid=" + id + " --clear-groups true 2>/dev/null || exit 77; "
                    "exec setpriv --reuid=" + id + " --regid=" + id + " --clear-groups \"$@\"",
                    all);
}

}  // namespace quorvel_testing
