// Writes levelled, tab-separated lines to one log file for the process. setup_logger builds a
// Sink, publishes it through g_sink_raw and then raises g_max_level; target_enabled and write_line
// read that pointer without taking the install lock. Until a sink is installed, target_enabled
// answers false and write_line returns without writing.
#define QLOG_MODULE "helper::logger"
#include "helper/logger.hpp"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "helper/errors.hpp"
#include "helper/utf8.hpp"

namespace fs = std::filesystem;

namespace helper::logger {
namespace detail {
// The highest level among the root and the modules, as a number; 0 before setup and after
// uninstalling. It is only an upper bound, since target_enabled decides for a given target.
std::atomic<std::uint8_t> g_max_level{0};
}  // namespace detail

namespace {

// The installed log file. Lines are written whole with one write() under the lock, on a
// descriptor opened for appending, so lines of different threads never interleave.
struct Sink {
  int fd = -1;
  bool detailed = false;
  LevelFilter root = LevelFilter::Off;
  std::vector<std::pair<std::string, LevelFilter>> modules;
  std::mutex lock;
  ~Sink() {
    if (fd >= 0) ::close(fd);
  }
};

std::mutex g_install_lock;
std::shared_ptr<Sink> g_sink;  // set once; read after the level check
// Does not own the Sink: the pointer is valid only while g_sink keeps the object alive.
std::atomic<Sink*> g_sink_raw{nullptr};

// Taken during static initialization, so it identifies the thread that ran that; thread_name
// compares against it.
const std::thread::id g_main_thread = std::this_thread::get_id();

std::string& thread_name_slot() {
  thread_local std::string name;
  return name;
}

// Replaces $ENV{NAME} by the variable's value: with HOME=/h, "$ENV{HOME}/a.log" becomes
// "/h/a.log". Scanning resumes after the closing brace, so a reference inside a value is not
// expanded again.
std::string expand_env(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 5, "$ENV{") == 0) {
      const auto close = text.find('}', i + 5);
      if (close != std::string::npos) {
        const std::string name = text.substr(i + 5, close - i - 5);
        // An unset variable leaves its reference as written.
        if (const char* value = std::getenv(name.c_str()); value != nullptr) {
          out += value;
          i = close + 1;
          continue;
        }
      }
    }
    // Also reached for an unclosed or unset reference, which is thus copied byte by byte from its
    // '$' on.
    out += text[i];
    ++i;
  }
  return out;
}

// The level of the most specific module logger covering the target, else the root level.
LevelFilter level_for(const Sink& sink, std::string_view target) {
  LevelFilter level = sink.root;
  std::size_t best = 0;
  for (const auto& [module, module_level] : sink.modules) {
    // Requiring "::" after the prefix keeps module "a::b" from covering target "a::bc", while
    // "a::b" and "a::b::c" are covered.
    const bool covers = target == module || (target.size() > module.size() && target.starts_with(module) &&
                                             target.substr(module.size(), 2) == "::");
    // The longest covering module wins whatever the order of the list: with "a" and "a::b", target
    // "a::b::c" takes the level of "a::b". Of two entries for the same module, the first counts.
    if (covers && module.size() > best) {
      best = module.size();
      level = module_level;
    }
  }
  return level;
}

}  // namespace

std::string_view level_name(LevelFilter level) {
  switch (level) {
    case LevelFilter::Off:
      return "OFF";
    case LevelFilter::Error:
      return "ERROR";
    case LevelFilter::Warn:
      return "WARN";
    case LevelFilter::Info:
      return "INFO";
    case LevelFilter::Debug:
      return "DEBUG";
    case LevelFilter::Trace:
      return "TRACE";
  }
  return "OFF";
}

// Accepts exactly these lower-case words. Other text ends in errors::unreachable(), so the caller
// must have checked it beforehand.
LevelFilter level_from_text(std::string_view text) {
  if (text == "off") return LevelFilter::Off;
  if (text == "error") return LevelFilter::Error;
  if (text == "warn") return LevelFilter::Warn;
  if (text == "info") return LevelFilter::Info;
  if (text == "debug") return LevelFilter::Debug;
  if (text == "trace") return LevelFilter::Trace;
  errors::unreachable();
}

std::string LoggerError::message() const {
  switch (kind_) {
    case Kind::Io:
      return "IO error: " + text_;
    case Kind::Log:
      return "Log error: " + text_;
    case Kind::Config:
      return "Logger configuration error: " + text_;
  }
  return text_;
}

void set_thread_name(std::string name) { thread_name_slot() = std::move(name); }

const std::string& thread_name() {
  std::string& name = thread_name_slot();
  // Filled in on first use and then kept. A name set to the empty string is replaced here too.
  if (name.empty()) name = std::this_thread::get_id() == g_main_thread ? "main" : "<unnamed>";
  return name;
}

// A sink can be installed only once. Each error return comes before g_sink is assigned, so a
// failed call leaves nothing installed and setup may be tried again.
std::expected<void, LoggerError> setup_logger(const fs::path& log_path, LevelFilter root_level,
                                              const std::vector<std::pair<std::string, LevelFilter>>& modules,
                                              bool detailed) {
  std::lock_guard guard(g_install_lock);
  if (g_sink) {
    return std::unexpected(
        LoggerError::log("attempted to set a logger after the logging system was already initialized"));
  }
  std::string summary;
  for (const auto& [module, level] : modules) {
    if (module.empty()) return std::unexpected(LoggerError::config("empty module path"));
    summary += module;
    summary += ": ";
    summary += level_name(level);
    summary += ",";
  }

  const std::string given = utf8::to_utf8_lossy(log_path.native());
  const fs::path path = expand_env(given);
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(LoggerError::io(errors::os_error_text(ec)));
  }
  // An existing log is kept and added to, and the descriptor is not passed on to programs started
  // by exec.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(LoggerError::io(errors::os_error_text(errno)));
  auto sink = std::make_shared<Sink>();
  sink->fd = fd;
  sink->detailed = detailed;
  sink->root = root_level;
  sink->modules = modules;
  // The bound must admit the most verbose logger: root at Info with one module at Debug gives
  // Debug, and level_for then holds the other targets to Info.
  auto max_level = static_cast<std::uint8_t>(root_level);
  for (const auto& [module, level] : modules) {
    max_level = std::max(max_level, static_cast<std::uint8_t>(level));
  }
  // The order matters: the owner is set first, then the pointer, then the level. A thread that
  // sees the raised level through an acquire load therefore also finds a fully built Sink.
  g_sink = sink;
  g_sink_raw.store(sink.get(), std::memory_order_release);
  detail::g_max_level.store(max_level, std::memory_order_release);

  // The path is logged as given, before expansion. The install lock is still held, but
  // target_enabled and write_line do not take it, so logging here cannot wait on itself.
  QLOG_INFO("Logger initialized. Writing to file: '{}'. Logging level(s):", given);
  QLOG_INFO("Logging level root: {}, Module logging levels: {}", level_name(root_level), summary);
  return {};
}

namespace detail {

bool target_enabled(LevelFilter level, std::string_view target) {
  const Sink* sink = g_sink_raw.load(std::memory_order_acquire);
  if (sink == nullptr) return false;
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(level_for(*sink, target));
}

void write_line(LevelFilter level, std::string_view target, std::uint32_t line, std::string_view message) {
  Sink* sink = g_sink_raw.load(std::memory_order_acquire);
  if (sink == nullptr) return;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const std::size_t stamp_len = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string text;
  text.reserve(64 + message.size());
  text.append(stamp, stamp_len);
  text += '\t';
  text += level_name(level);
  text += '\t';
  if (sink->detailed) {
    text += target;
    text += ':';
    text += std::to_string(line);
    text += '\t';
  }
  text += thread_name();
  text += '\t';
  text += message;
  text += '\n';
  // The text is complete by now, so the lock covers only the writing and threads do not hold each
  // other up while formatting.
  std::lock_guard guard(sink->lock);
  std::size_t done = 0;
  while (done < text.size()) {
    // write() may take fewer bytes than offered, so each round continues at the first byte not yet
    // written.
    const ssize_t n = ::write(sink->fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a log line that cannot be written is dropped; the run goes on
    }
    done += static_cast<std::size_t>(n);
  }
}

// Undoes setup in reverse: the level is closed, then the pointer cleared, then the Sink released,
// which closes its file. No other thread may be logging meanwhile, because write_line holds only
// the raw pointer.
void uninstall_for_tests() {
  std::lock_guard guard(g_install_lock);
  g_max_level.store(0, std::memory_order_release);
  g_sink_raw.store(nullptr, std::memory_order_release);
  g_sink.reset();
}

}  // namespace detail
}  // namespace helper::logger
