#pragma once
// Runs of the tool with testing/thread_watch/ loaded (LD_PRELOAD), as CI's thread-sanitizer
// stage makes them (scripts/test.sh): at its end the run writes which of its threads could have
// outlived it, and the threads left to the end of the process by design are named here as
// there.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quorvel_testing/run_command.hpp"

namespace thread_watch {

namespace fs = std::filesystem;

inline constexpr const char* kLeftToTheEnd = "signals,signal-waits,deadline-line,progress-tick";

// The words of an `env` command that load the watch, logging to `log`, into the program that
// follows them; `preload_first` (a library, or empty) is loaded before it.
inline std::vector<std::string> env_words(const fs::path& log, const std::string& preload_first = "") {
  std::string preload = preload_first.empty() ? "" : preload_first + ":";
  preload += QUORVEL_THREAD_WATCH_LIBRARY;
  // In a sanitizer build the sanitizer's runtime is then not the first library loaded, which it
  // accepts only when told so.
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {"env", "LD_PRELOAD=" + preload, "QUORVEL_THREAD_WATCH_LOG=" + log.string(),
          std::string("QUORVEL_THREAD_WATCH_LEFT_TO_THE_END=") + kLeftToTheEnd,
          "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"};
}

// The faults of the run that logged to `log`, one a line; a run that wrote no report (it did
// not end by exit or _exit) is one.
inline std::vector<std::string> faults(const fs::path& log) {
  const std::string text = quorvel_testing::read_file(log);
  if (text.find("threads: ") == std::string::npos) return {"no report (the run did not end by exit or _exit)"};
  std::vector<std::string> found;
  for (std::size_t at = text.find("fault: "); at != std::string::npos; at = text.find("fault: ", at + 1)) {
    found.push_back(text.substr(at, text.find('\n', at) - at));
  }
  return found;
}

}  // namespace thread_watch
