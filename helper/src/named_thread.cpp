/*
 * Supports starting threads: compares a planned count with the kernel's limits, names the running
 * thread for the logger and the system, controls its signal mask and reports failures on stderr.
 * SignalsBlockedForStart saves the mask when constructed and puts it back through set_signal_mask
 * when destroyed.
 */
#include "helper/named_thread.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "helper/errors.hpp"
#include "helper/logger.hpp"

namespace helper::named_thread {

std::string SpawnError::message() const { return helper::errors::os_error_text(code); }

namespace {

// A number from a one-line file of /proc; nothing when it cannot be read.
std::optional<std::uint64_t> read_limit(const char* path) {
  std::ifstream in(path);
  std::uint64_t value = 0;
  // A file that could not be opened fails this read as well, so one test covers both cases.
  if (!(in >> value)) return std::nullopt;
  return value;
}

}  // namespace

// Uses the smaller readable limit and counts starts from zero: with limits 1000 and 400, a count
// of 401 gives 400, while 400 gives nothing. If neither limit can be read, the answer is also
// nothing.
std::optional<std::uint64_t> first_start_beyond_system_limit(std::uint64_t count) {
  std::optional<std::uint64_t> limit;
  for (const char* path : {"/proc/sys/kernel/threads-max", "/proc/sys/kernel/pid_max"}) {
    if (const auto value = read_limit(path); value && (!limit || *value < *limit)) limit = value;
  }
  if (!limit || count <= *limit) return std::nullopt;
  return *limit;
}

SpawnError resource_unavailable() {
  return SpawnError{std::make_error_code(std::errc::resource_unavailable_try_again)};
}

namespace detail {

void dropped_without_join(const std::string& name) noexcept {
  std::fprintf(stderr, "thread '%s' was dropped without a join\n", name.c_str());
  std::fflush(stderr);
  std::abort();
}

void apply_thread_name(const std::string& name) {
  helper::logger::set_thread_name(name);
  // The kernel keeps at most 15 bytes of a thread name; cut at a character boundary.
  std::string os_name = name.substr(0, 15);
  while (!os_name.empty() && (static_cast<unsigned char>(os_name.back()) & 0xC0) == 0x80) os_name.pop_back();
  if (!os_name.empty() && (static_cast<unsigned char>(os_name.back()) & 0x80) != 0) os_name.pop_back();
  ::pthread_setname_np(::pthread_self(), os_name.c_str());
}

// A new thread inherits its creator's signal mask, so one started during this object's lifetime
// begins with signals blocked.
SignalsBlockedForStart::SignalsBlockedForStart() noexcept {
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &mask_);
}

SignalsBlockedForStart::~SignalsBlockedForStart() { set_signal_mask(mask_); }

void set_signal_mask(const sigset_t& mask) noexcept { ::pthread_sigmask(SIG_SETMASK, &mask, nullptr); }

// Unlike SignalsBlockedForStart, this keeps no earlier mask to return to.
void block_all_signals() noexcept {
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

void report_failure(const std::string& name, std::exception_ptr error) noexcept {
  std::string what = "unknown error";
  try {
    // Rethrowing is the way to reach the exception's text. A null pointer, or an exception not
    // derived from std::exception, leaves "unknown error".
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "thread '%s' panicked: %s\n", name.c_str(), what.c_str());
  std::fflush(stderr);
}

}  // namespace detail
}  // namespace helper::named_thread
