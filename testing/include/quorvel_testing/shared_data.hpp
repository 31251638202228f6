#pragma once
// Locating the shared real-data files for tests and benchmarks.
// QUORVEL_SHARED_DATA (environment) overrides the folder configured at build time. A test that
// needs a file that is absent skips, except in continuous integration (CI=true in the
// environment), where it fails: a run there must check everything.

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvel_testing {

inline std::optional<std::filesystem::path> shared_data_dir() {
  std::filesystem::path dir;
  if (const char* env = std::getenv("QUORVEL_SHARED_DATA"); env != nullptr && *env != '\0') {
    dir = env;
  } else {
    dir = QUORVEL_SHARED_DATA_DIR;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
  return std::filesystem::weakly_canonical(dir, ec);
}

// The path of a file below the shared data folder, or nullopt when it is absent.
inline std::optional<std::filesystem::path> shared_data_file(const std::string& relative) {
  auto dir = shared_data_dir();
  if (!dir) return std::nullopt;
  auto file = *dir / relative;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::nullopt;
  return file;
}

inline std::filesystem::path source_dir() { return QUORVEL_SOURCE_DIR; }

// Whether the tests run in continuous integration: CI is "true" or "1" (in any case).
inline bool in_ci() {
  const char* env = std::getenv("CI");
  if (env == nullptr) return false;
  std::string value(env);
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value == "true" || value == "1";
}

}  // namespace quorvel_testing

// Ends the current test (a void function) for want of shared data, `what` (a string) naming
// what is absent: skipped, or failed in continuous integration.
#define QUORVEL_SKIP_FOR_ABSENT_SHARED_DATA(what)                                                  \
  do {                                                                                             \
    const std::string quorvel_absent_ = (what);                                                    \
    if (::quorvel_testing::in_ci()) {                                                              \
      GTEST_FAIL() << quorvel_absent_ << " is absent (set QUORVEL_SHARED_DATA); CI is set, where " \
                   << "no test may skip for want of the shared data";                              \
    }                                                                                              \
    GTEST_SKIP() << quorvel_absent_ << " is absent (set QUORVEL_SHARED_DATA); skipping";           \
  } while (false)

// Declares `var`, the path of a shared data file, or ends the test when it is absent (see
// QUORVEL_SKIP_FOR_ABSENT_SHARED_DATA).
#define QUORVEL_REQUIRE_SHARED_FILE(var, relative)                                         \
  auto var##_opt = ::quorvel_testing::shared_data_file(relative);                          \
  if (!var##_opt) {                                                                        \
    QUORVEL_SKIP_FOR_ABSENT_SHARED_DATA(std::string("shared data file ") + (relative));    \
  }                                                                                        \
  const std::filesystem::path var = *var##_opt
