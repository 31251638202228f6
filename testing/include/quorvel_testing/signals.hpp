#pragma once
// Signals sent to a process of the tool while its output changes state, in an order that the
// test controls: a second signal is sent only once the handler of the first waits.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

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
