#pragma once
// Locating the shared real-data files for tests and benchmarks.
// QUORVEL_SHARED_DATA (environment) overrides the folder configured at build time.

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

}  // namespace quorvel_testing

// Skips the current test with a clear message when a shared data file is absent.
#define QUORVEL_REQUIRE_SHARED_FILE(var, relative)                                      \
  auto var##_opt = ::quorvel_testing::shared_data_file(relative);                       \
  if (!var##_opt) GTEST_SKIP() << "shared data file " << (relative)                     \
                               << " is absent (set QUORVEL_SHARED_DATA); skipping";     \
  const std::filesystem::path var = *var##_opt
