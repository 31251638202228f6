#pragma once
// A protection of the whole machine (a 0-or-1 setting below /proc/sys, such as
// fs.protected_symlinks) raised from 0 to 1 while a test needs it, and put back however the
// test program ends. No test lowers such a setting: where the machine already has it at 1, the
// guard says why it did nothing.
//
// The old value is put back by a watchdog process, started before the setting is raised: it
// waits for the end of a pipe whose writing end only the test program holds (not across exec),
// and writes the value back when that end closes, which happens when the guard is destroyed and
// when the test program ends in any way, SIGKILL included. The watchdog leaves the test program's
// process tree and session at once (started through a child that ends), so that a test runner
// that kills the program's descendants or its process group spares it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

namespace output_lifecycle {

class RaisedProtection {
 public:
  // Raises `setting` (a path below /proc/sys, or a file that stands for one) from 0 to 1, or
  // says why it did not (only root may change a setting below /proc/sys).
  explicit RaisedProtection(std::string setting) : setting_(std::move(setting)) {
    const int own = current(setting_);
    if (own == 1) {
      why_not_ = setting_ + " is 1 on this machine already, and no test lowers a protection of the whole machine";
      return;
    }
    if (own != 0) {
      why_not_ = setting_ + " cannot be read as 0 or 1";
      return;
    }
    if (!start_watchdog()) return;
    if (const int err = write_value(setting_.c_str(), '1'); err != 0) {
      why_not_ = setting_ + " cannot be raised: " + std::error_code(err, std::generic_category()).message();
      return;
    }
    raised_ = true;
  }
  // Puts the old value back (through the watchdog) and waits for the watchdog to say so.
  ~RaisedProtection() {
    if (hold_ < 0) return;
    ::close(hold_);
    char result = 0;
    const bool answered = read_all(done_, &result, 1);
    ::close(done_);
    if (raised_) {
      EXPECT_TRUE(answered && result == 0) << "the watchdog did not put " << setting_ << " back to 0: "
                                           << (answered ? std::strerror(result) : "no answer");
      EXPECT_EQ(current(setting_), 0) << setting_ << " was not put back to 0";
    }
  }
  RaisedProtection(const RaisedProtection&) = delete;
  RaisedProtection& operator=(const RaisedProtection&) = delete;

  // Why the setting was not raised; empty when it was.
  const std::string& why_not() const { return why_not_; }
  // The watchdog's process id (-1 before it has started).
  pid_t watchdog() const { return watchdog_; }

  // The setting's value, -1 when it cannot be read.
  static int current(const std::string& setting) {
    int value = -1;
    std::ifstream(setting) >> value;
    return value;
  }

 private:
  // Starts the watchdog, which answers with its process id once it waits. False (with why_not_)
  // when it cannot be started.
  bool start_watchdog() {
    int hold[2];
    int done[2];
    if (::pipe2(hold, O_CLOEXEC) != 0) return failed("a pipe");
    if (::pipe2(done, O_CLOEXEC) != 0) {
      ::close(hold[0]);
      ::close(hold[1]);
      return failed("a pipe");
    }
    const pid_t child = ::fork();
    if (child == 0) {
      if (::fork() == 0) watch(setting_.c_str(), hold, done);
      ::_exit(0);
    }
    ::close(hold[0]);
    ::close(done[1]);
    hold_ = hold[1];
    done_ = done[0];
    if (child < 0) return failed("the watchdog");
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!read_all(done_, &watchdog_, sizeof watchdog_)) return failed("the watchdog");
    return true;
  }

  // The watchdog (in a child of a child: it never returns). Only async-signal-safe calls, as
  // after a fork of a program that may have threads.
  [[noreturn]] static void watch(const char* setting, const int hold[2], const int done[2]) {
    ::setsid();
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (const int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) ::sigaction(s, &ignore, nullptr);
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    ::close(hold[1]);
    ::close(done[0]);
    // Every other descriptor of the test program is closed: none may be held open by the
    // watchdog (a pipe that a reader waits on to its end, above all).
    const int keep_low = hold[0] < done[1] ? hold[0] : done[1];
    const int keep_high = hold[0] < done[1] ? done[1] : hold[0];
    close_between(3, keep_low);
    close_between(keep_low + 1, keep_high);
    close_between(keep_high + 1, -1);
    const pid_t self = ::getpid();
    (void)!::write(done[1], &self, sizeof self);
    char byte;
    while (true) {
      const ssize_t n = ::read(hold[0], &byte, 1);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    const char result = static_cast<char>(write_value(setting, '0'));
    (void)!::write(done[1], &result, 1);
    ::_exit(0);
  }

  // Closes the descriptors from `first` up to (not including) `end`; -1: to the last one.
  static void close_between(int first, int end) {
    if (end >= 0 && first >= end) return;
    ::close_range(static_cast<unsigned>(first), end < 0 ? ~0U : static_cast<unsigned>(end - 1), 0);
  }

  // Writes the digit to the setting: 0, or the error number.
  static int write_value(const char* setting, char digit) {
    const int fd = ::open(setting, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const char text[] = {digit, '\n'};
    const int err = ::write(fd, text, sizeof text) == static_cast<ssize_t>(sizeof text) ? 0 : errno;
    ::close(fd);
    return err;
  }

  template <typename T>
  static bool read_all(int fd, T* into, std::size_t size) {
    auto* bytes = reinterpret_cast<char*>(into);
    for (std::size_t got = 0; got < size;) {
      const ssize_t n = ::read(fd, bytes + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  bool failed(const std::string& what) {
    why_not_ = "cannot start " + what + " to put " + setting_ + " back: " + std::strerror(errno);
    return false;
  }

  std::string setting_;
  std::string why_not_;
  bool raised_ = false;
  int hold_ = -1;  // the writing end of the pipe the watchdog waits on
  int done_ = -1;  // the reading end of the pipe the watchdog answers on
  pid_t watchdog_ = -1;
};

}  // namespace output_lifecycle
