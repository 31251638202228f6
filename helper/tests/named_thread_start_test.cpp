// The start of a named thread, before its body runs: the C library (or a sanitizer's runtime)
// still sets the thread up there, and a signal handled on it then finds no state of the
// runtime for it (a build under the thread sanitizer crashed on a SIGPIPE so). Every signal
// must be blocked in that window, whatever the starting thread's mask.
//
// The window is seen from the thread's true start routine: this program puts its own
// pthread_create before the C library's (for every call, the standard library's among them),
// which records the new thread's mask first thing and then runs the routine it was given.
#include "helper/named_thread.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// The signals of interest: the ending ones (helper/signal_gate.hpp) and two others.
constexpr std::array<int, 7> kSignals = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGUSR1, SIGCHLD};

// What the recording start routine found at the start of the last thread started.
std::atomic<bool> g_recorded{false};
std::atomic<unsigned> g_unblocked_at_start{0};  // as unblocked_here() gives it

// The calling thread's mask, as the bits of kSignals that it does not block.
unsigned unblocked_here() {
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  unsigned unblocked = 0;
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (sigismember(&mask, kSignals[i]) != 1) unblocked |= 1U << i;
  }
  return unblocked;
}

struct Start {
  void* (*routine)(void*);
  void* argument;
};

void* recording_start(void* raw) {
  const Start start = *static_cast<Start*>(raw);
  delete static_cast<Start*>(raw);
  g_unblocked_at_start.store(unblocked_here());
  g_recorded.store(true);
  return start.routine(start.argument);
}

// The names of the signals of `bits`, as unblocked_here() gives them.
std::string names_of(unsigned bits) {
  std::string names;
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if ((bits & (1U << i)) != 0) names += std::string(names.empty() ? "SIG" : ", SIG") + sigabbrev_np(kSignals[i]);
  }
  return names.empty() ? "none" : names;
}

}  // namespace

// Every thread this program starts goes through here.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  auto* start = new Start{routine, argument};
  const int result = next(thread, attributes, recording_start, start);
  if (result != 0) delete start;
  return result;
}

// A thread started by either entry of helper::named_thread, from a thread that takes every
// signal, starts with every signal blocked; the starting thread keeps its own mask.
TEST(NamedThreadStart, EverySignalIsBlockedBeforeTheBodyRuns) {
  struct Case {
    std::string entry;
    std::function<void()> start_and_join;
  };
  const std::vector<Case> cases = {
      {"spawn",
       [] {
         auto handle = helper::named_thread::spawn("worker0", [] {});
         ASSERT_TRUE(handle.has_value());
         ASSERT_TRUE(handle->join().has_value());
       }},
      {"start_thread_taking_signals_in_body",
       [] { helper::named_thread::start_thread_taking_signals_in_body([] {}).join(); }},
  };
  sigset_t none;
  sigemptyset(&none);
  sigset_t previous;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &none, &previous), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    g_recorded.store(false);
    c.start_and_join();
    ASSERT_TRUE(g_recorded.load()) << "the thread did not start through this program's pthread_create";
    EXPECT_EQ(g_unblocked_at_start.load(), 0U)
        << "not blocked at the thread's start, before its body: " << names_of(g_unblocked_at_start.load());
    EXPECT_EQ(unblocked_here(), (1U << kSignals.size()) - 1) << "the starting thread's mask changed";
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}
