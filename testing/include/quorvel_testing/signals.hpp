#pragma once
// Signals sent to a process of the tool while its output changes state, in an order that the
// test controls: a second signal is sent only once the handler of the first waits; and how the
// process hears them (with its signal thread, or without one).

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace quorvel_testing {

// Whether the first signal sent to process `pid` waits for the output's state change to end:
// its signal thread then bears the name "signal-waits" (helper/interrupt.cpp).
inline bool a_signal_handler_waits(pid_t pid) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "signal-waits") return true;
  }
  return false;
}

// The names of the threads of process `pid` (/proc/PID/task/*/comm).
inline std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    if (std::string name; std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

// Whether process `pid` has a handler of its own for `signal_number` (/proc/PID/status,
// SigCgt).
inline bool catches(pid_t pid, int signal_number) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigCgt:")) continue;
    const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
    return ((caught >> (signal_number - 1)) & 1U) != 0;
  }
  return false;
}

// Whether process `pid` of the tool hears the ending signals without a signal thread: no
// thread of it bears the signal thread's names ("signals", "signal-waits";
// helper/interrupt.cpp), and a handler of its own takes SIGTERM, which the signal thread's
// runs leave to it (blocked on every other thread, at its default disposition).
inline bool hears_signals_without_a_signal_thread(pid_t pid) {
  const auto names = thread_names(pid);
  const bool signal_thread = std::find_if(names.begin(), names.end(), [](const std::string& name) {
                               return name == "signals" || name == "signal-waits";
                             }) != names.end();
  return !signal_thread && catches(pid, SIGTERM);
}

// Sends `signal_number` to process `pid` and waits (up to 10 s) until a handler waits; false
// when none does, or the process ends first.
inline bool send_signal_and_wait_until_its_handler_waits(pid_t pid, int signal_number) {
  if (::kill(pid, signal_number) != 0) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!a_signal_handler_waits(pid)) {
    if (std::chrono::steady_clock::now() > end || ::kill(pid, 0) != 0) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

}  // namespace quorvel_testing
