// The process that the thread watch's own test loads it into: starts threads in the way its
// one argument names, then returns from main (the watch reports as the process ends). Each
// way but "named-thread" is one the watch must report; the probe fails (status 2, a line on
// standard error) only when it cannot make its threads at all.
//   named-thread       threads of helper::named_thread, joined; one of them ("left-running")
//                      left to the end of the process, and a std::thread named by the thread
//                      that starts it ("signals") and detached
//   std-thread-named   a std::thread that names itself and is joined
//   std-thread-blocked a std::thread started with every signal blocked, as named_thread starts
//                      its own, named by the thread that starts it and joined
//   dlsym-joined       a thread started by the pthread_create of a libc opened by dlopen, joined
//   dlsym-running      the same, still running at the end
//   clone              a thread of a raw clone(CLONE_THREAD | CLONE_VM | ...), still running
//   timer              a timer_create SIGEV_THREAD timer that has fired once
//   thrd               a C11 thread (thrd_create), joined
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <threads.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "helper/named_thread.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "thread watch probe: %s\n", what);
  std::exit(2);
}

std::atomic<bool> started{false};

// Waits until a thread has said it runs.
void wait_until_started() {
  while (!started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void* say_started_and_stay(void*) {
  started.store(true);
  for (;;) ::pause();
}

void* nothing(void* argument) { return argument; }

void named_threads() {
  auto first = helper::named_thread::spawn("worker-1", [] { return 1; });
  auto second = helper::named_thread::spawn("worker-2", [] {});
  if (!first || !second) fail("cannot start a named thread");
  if (first->join() != 1 || !second->join()) fail("a named thread failed");
  auto left = helper::named_thread::spawn("left-running", [] {
    started.store(true);
    for (;;) ::pause();
  });
  if (!left) fail("cannot start a named thread");
  wait_until_started();
  left->leave_to_the_end_of_the_process();
  std::thread signal_like([] { for (;;) ::pause(); });
  ::pthread_setname_np(signal_like.native_handle(), "signals");
  signal_like.detach();
}

void std_thread_named() {
  std::thread own([] { ::pthread_setname_np(::pthread_self(), "own-thread"); });
  own.join();
}

void std_thread_blocked() {
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  std::thread own([] {});
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::pthread_setname_np(own.native_handle(), "own-thread");
  own.join();
}

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

PthreadCreate libc_pthread_create() {
  void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_LOCAL);
  if (libc == nullptr) fail("cannot open libc.so.6");
  auto create = reinterpret_cast<PthreadCreate>(::dlsym(libc, "pthread_create"));
  if (create == nullptr) fail("no pthread_create in libc.so.6");
  return create;
}

void dlsym_joined() {
  pthread_t thread;
  if (libc_pthread_create()(&thread, nullptr, nothing, nullptr) != 0) fail("cannot start a thread");
  if (::pthread_join(thread, nullptr) != 0) fail("cannot join the thread");
}

void dlsym_running() {
  pthread_t thread;
  if (libc_pthread_create()(&thread, nullptr, say_started_and_stay, nullptr) != 0) fail("cannot start a thread");
  wait_until_started();
}

// The body of a raw clone: it shares the starting thread's thread-local storage, so it calls
// nothing of the C library that touches it.
int cloned_body(void*) {
  started.store(true);
  for (;;) ::syscall(SYS_pause);
}

void raw_clone() {
  constexpr std::size_t stack_size = 1 << 16;
  void* stack = ::mmap(nullptr, stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) fail("no memory for a stack");
  const int flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM;
  if (::clone(cloned_body, static_cast<char*>(stack) + stack_size, flags, nullptr) < 0) fail("cannot clone");
  wait_until_started();
}

void timer_fired(sigval) { started.store(true); }

void timer() {
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD;
  event.sigev_notify_function = timer_fired;
  timer_t timer;
  if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) fail("cannot create a timer");
  itimerspec once{};
  once.it_value.tv_nsec = 1000000;
  if (::timer_settime(timer, 0, &once, nullptr) != 0) fail("cannot arm the timer");
  wait_until_started();
}

void c11_thread() {
  thrd_t thread;
  if (::thrd_create(&thread, [](void*) { return 0; }, nullptr) != thrd_success) fail("cannot start a C11 thread");
  if (::thrd_join(thread, nullptr) != thrd_success) fail("cannot join the C11 thread");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) fail("usage: thread_watch_probe WAY");
  const std::string_view way = argv[1];
  if (way == "named-thread") {
    named_threads();
  } else if (way == "std-thread-named") {
    std_thread_named();
  } else if (way == "std-thread-blocked") {
    std_thread_blocked();
  } else if (way == "dlsym-joined") {
    dlsym_joined();
  } else if (way == "dlsym-running") {
    dlsym_running();
  } else if (way == "clone") {
    raw_clone();
  } else if (way == "timer") {
    timer();
  } else if (way == "thrd") {
    c11_thread();
  } else {
    fail("unknown way");
  }
  return 0;
}
