// A help or version text that cannot be written fails the run: standard output on a full
// device (/dev/full) ends it with status 1 and the system's reason on standard error, as any
// other output that cannot be written does.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quorvel_testing/run_command.hpp"
#include "quorvel_testing/temp_dir.hpp"

namespace {

// Runs the tool with `args`, its standard output on /dev/full.
quorvel_testing::RunResult run_into_a_full_device(const quorvel_testing::TempDir& dir,
                                                  const std::vector<std::string>& args) {
  std::vector<std::string> all{QUORVEL_EXECUTABLE};
  all.insert(all.end(), args.begin(), args.end());
  return quorvel_testing::run_script(dir.path(), "program=$1; shift; exec \"$program\" \"$@\" >/dev/full", all);
}

}  // namespace

TEST(HelpAndVersionTexts, AWriteThatFailsEndsTheRunWithStatus1AndTheSystemsReason) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "/dev/full is absent";
  const std::vector<std::vector<std::string>> cases = {
      {"--version"}, {"-V"}, {"--help"}, {"-h"}, {"align", "--help"}, {"align", "-h"}, {"reformat", "--help"},
      {"reformat", "-h"}, {"help"}, {"help", "align"}, {"help", "reformat"},
  };
  quorvel_testing::TempDir dir("quorvel_cli_write_failure");
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size() == 1 ? args[0] : args[0] + " " + args[1]);
    const auto r = run_into_a_full_device(dir, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: cannot write standard output: No space left on device (os error 28)\n");
  }
}
