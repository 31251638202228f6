#pragma once
// The process-wide log file and the log macros.
//
//   QLOG_INFO("Processing read {}", read_id);
//
// The macros check the installed maximum level first, so their arguments are not evaluated
// and nothing is formatted when the level is off. Before `setup_logger` every line is
// discarded. A source may define QLOG_MODULE (its module path, e.g. "alignment::core") before
// including this header; it is the line's target, used by per-module levels and the detailed
// pattern.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iterator>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "helper/display.hpp"

#ifndef QLOG_MODULE
#define QLOG_MODULE "quorvel"
#endif

namespace helper::logger {

// Level filters in order of verbosity; a line of level L is written when L <= the filter.
enum class LevelFilter : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };
using Level = LevelFilter;  // Error..Trace name the level of a line

// "OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(LevelFilter level);

// The filter named by a log-level option value: "off", "error", "warn", "info", "debug" or
// "trace". The option's choices admit nothing else, so any other text is an internal error
// (FatalError).
LevelFilter level_from_text(std::string_view text);

class LoggerError {
 public:
  enum class Kind : std::uint8_t { Io, Log, Config };
  static LoggerError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static LoggerError log(std::string text) { return {Kind::Log, std::move(text)}; }
  static LoggerError config(std::string text) { return {Kind::Config, std::move(text)}; }
  Kind kind() const { return kind_; }
  // "IO error: {}", "Log error: {}", "Logger configuration error: {}".
  std::string message() const;

 private:
  LoggerError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// Installs the log file: $ENV{NAME} references in the path are replaced, missing parent
// directories created, the file opened for appending. `modules` gives per-module levels
// (a module matches its own path and the paths below it). Fails with Log when a logger is
// already installed.
std::expected<void, LoggerError> setup_logger(const std::filesystem::path& log_path, LevelFilter root_level,
                                              const std::vector<std::pair<std::string, LevelFilter>>& modules,
                                              bool detailed);

// Names the calling thread in log lines ("main" on the main thread by default).
void set_thread_name(std::string name);
const std::string& thread_name();

namespace detail {
extern std::atomic<std::uint8_t> g_max_level;
bool target_enabled(LevelFilter level, std::string_view target);
void write_line(LevelFilter level, std::string_view target, std::uint32_t line, std::string_view message);
// Removes the installed logger (tests only).
void uninstall_for_tests();
}  // namespace detail

inline bool enabled(LevelFilter level) {
  return static_cast<std::uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

// The debug list form of the whole list when it has at most 2n elements, else the first n and
// the last n joined by " ... ".
template <typename Range>
std::string get_log_vector_sample(const Range& values, std::uint64_t n) {
  auto first = std::ranges::begin(values);
  const auto len = static_cast<std::uint64_t>(std::ranges::distance(values));
  if (n < len / 2 + 1 && 2 * n < len) {
    auto head = std::ranges::subrange(first, std::ranges::next(first, static_cast<std::ptrdiff_t>(n)));
    auto tail = std::ranges::subrange(std::ranges::next(first, static_cast<std::ptrdiff_t>(len - n)),
                                      std::ranges::end(values));
    return display::debug_list(head) + " ... " + display::debug_list(tail);
  }
  return display::debug_list(values);
}

}  // namespace helper::logger

#define QLOG_ENABLED(level) (::helper::logger::enabled(::helper::logger::LevelFilter::level))

#define QLOG_AT_(lvl, ...)                                                                      \
  do {                                                                                          \
    if (::helper::logger::enabled(lvl) && ::helper::logger::detail::target_enabled(lvl, QLOG_MODULE)) { \
      ::helper::logger::detail::write_line(lvl, QLOG_MODULE, __LINE__, ::fmt::format(__VA_ARGS__)); \
    }                                                                                           \
  } while (false)

#define QLOG_ERROR(...) QLOG_AT_(::helper::logger::LevelFilter::Error, __VA_ARGS__)
#define QLOG_WARN(...) QLOG_AT_(::helper::logger::LevelFilter::Warn, __VA_ARGS__)
#define QLOG_INFO(...) QLOG_AT_(::helper::logger::LevelFilter::Info, __VA_ARGS__)
#define QLOG_DEBUG(...) QLOG_AT_(::helper::logger::LevelFilter::Debug, __VA_ARGS__)
#define QLOG_TRACE(...) QLOG_AT_(::helper::logger::LevelFilter::Trace, __VA_ARGS__)
