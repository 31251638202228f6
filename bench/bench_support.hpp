#pragma once
// What every benchmark program shares: the quick mode and finding programs of the build tree.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace quorvel_bench {

// QUORVEL_BENCH_QUICK=1: small inputs, for a short run in CI.
inline bool quick() {
  const char* value = std::getenv("QUORVEL_BENCH_QUICK");
  return value != nullptr && std::string_view(value) == "1";
}

// The program named by the environment variable `env`, else the one at `relative` from the
// build tree that holds this benchmark (its folder's parent); nothing when neither is there.
inline std::optional<std::filesystem::path> build_tree_program(const char* env, const std::filesystem::path& relative) {
  if (const char* named = std::getenv(env); named != nullptr && *named != '\0') return std::filesystem::path(named);
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const auto beside = self.parent_path().parent_path() / relative;
  if (std::filesystem::exists(beside, ec)) return beside;
  return std::nullopt;
}

}  // namespace quorvel_bench
