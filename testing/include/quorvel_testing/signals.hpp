#pragma once
// Signals sent to a process of the tool while its output changes state, in an order that the
// test controls: a second signal is sent only once the handler of the first waits.

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace quorvel_testing {

// Whether a thread of process `pid` is in a poll(2) without descriptors: the pause of a signal
// handler that waits for the output's state change to end (helper/signal_gate.cpp).
inline bool a_signal_handler_waits(pid_t pid) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream syscall(task.path() / "syscall");
    long number = -1;
    std::string descriptors, count;
    if (syscall >> number >> descriptors >> count && number == SYS_poll && descriptors == "0x0" && count == "0x0") {
      return true;
    }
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
