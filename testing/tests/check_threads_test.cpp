// scripts/check-threads.sh run on a copy of the sources with a thread start planted in one
// folder: it reads every folder the tool is compiled from, whatever the folder is called, and
// only the tests, benchmarks and fuzz targets of a module are left out.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "quorvel_testing/run_command.hpp"
#include "quorvel_testing/temp_dir.hpp"

namespace {

using quorvel_testing::run_command;
using quorvel_testing::TempDir;

// A thread of its own, which the check must find in a source file of the tool.
constexpr const char* kPlantedThread =
    "#include <thread>\n"
    "void planted() {\n"
    "  std::thread worker([] {});\n"
    "  worker.join();\n"
    "}\n";

// A copy of the sources that the check reads as a checkout of its own: the helper module
// (whose signal thread and spinner are the exempt threads the check looks for).
void copy_helper(const std::filesystem::path& root) {
  const std::filesystem::path source = std::filesystem::path(QUORVEL_SOURCE_DIR) / "helper";
  for (const char* folder : {"src", "include"}) {
    std::filesystem::create_directories(root / "helper");
    std::filesystem::copy(source / folder, root / "helper" / folder, std::filesystem::copy_options::recursive);
  }
}

}  // namespace

TEST(CheckThreads, ReadsEveryFolderTheToolIsBuiltFromAndOnlyThose) {
  const std::string script = std::string(QUORVEL_SOURCE_DIR) + "/scripts/check-threads.sh";
  const struct {
    std::string planted;  // the file with a thread of its own; none when empty
    bool caught;
  } cases[] = {
      {"", false},
      {"helper/src/planted.cpp", true},
      {"reformat/src/tests/planted.cpp", true},
      {"app/src/bench/planted.hpp", true},
      {"columnar/include/columnar/fuzz/planted.h", true},
      {"alignment/src/detail/tests/planted.inl", true},
      {"examples/planted.cpp", true},
      {"reformat/tests/planted.cpp", false},
      {"reformat/tests/support/planted.cpp", false},
      {"reformat/fuzz/planted.cpp", false},
      {"app/bench/planted.cpp", false},
      {"testing/include/planted.hpp", false},
      {"bench/planted.cpp", false},
      {"build/release/planted.cpp", false},
      {"reformat/src/planted.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.planted.empty() ? "nothing planted" : c.planted);
    TempDir root("check_threads");
    copy_helper(root.path());
    if (!c.planted.empty()) {
      const auto path = root.path() / c.planted;
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path) << kPlantedThread;
    }
    TempDir work("check_threads_run");
    const auto result = run_command(work, "bash", {script, root.path().string()});
    if (c.caught) {
      EXPECT_EQ(result.status, 1) << result.out << result.err;
      EXPECT_NE(result.out.find("thread check: " + c.planted + ":3: a thread started outside helper::named_thread: "
                                "std::thread worker([] {});\n"),
                std::string::npos)
          << result.out;
      EXPECT_NE(result.out.find("thread check: 1 fault(s)"), std::string::npos) << result.out;
    } else {
      EXPECT_EQ(result.status, 0) << result.out << result.err;
      EXPECT_NE(result.out.find("every thread started by helper::named_thread and joined"), std::string::npos)
          << result.out;
    }
    EXPECT_EQ(result.err, "");
  }
}
