#pragma once
// Threads with a name: the name appears in the log lines written by the thread and, cut to
// the 15 bytes the kernel keeps, as the operating-system thread name.
//
// The body of a named thread catches every exception that escapes it (a fatal internal
// error above all): it reports "thread '<name>' panicked: <what>" on standard error and the
// join then returns a JoinError instead of the body's result, so the caller can fail the
// run.
//
// A handle must be joined, or its thread explicitly left to the end of the process (a run that
// fails and ends the process at once, without waiting for its threads). Dropping or
// overwriting a handle whose thread was neither is a fault, as for a std::thread: it ends the
// process at once (abort), naming the thread, so that a forgotten join cannot pass unseen (the
// thread's failure would otherwise go unreported, and its work unwaited for). Only a handle
// dropped while an exception unwinds the stack leaves its thread to the end of the process:
// the exception fails the run.
//
// A thread started here takes signals only while it runs its own code: it starts with every
// signal blocked, takes the starting thread's signal mask as its body starts, and blocks every
// signal again once its body is over. A signal sent to the process is then never handled on a
// thread that the C library (or a sanitizer's runtime) is still setting up or taking down.
#include <signal.h>

#include <concepts>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace helper::named_thread {

// A thread could not be started.
struct SpawnError {
  std::error_code code;
  // The operating system's text, "<description> (os error <code>)".
  std::string message() const;
};

// Whether `count` more threads can be started at all: the system never runs more threads than
// its limits allow (the kernel's threads-max and pid_max), so the start of the thread with
// the index returned here (counted from 0) would fail whatever happens; nothing when the
// count is within the limits (which does not promise that every start succeeds).
std::optional<std::uint64_t> first_start_beyond_system_limit(std::uint64_t count);

// The error of a thread start that the system refuses ("Resource temporarily unavailable").
SpawnError resource_unavailable();

// The thread ended by an exception instead of returning.
struct JoinError {
  std::string thread_name;
  // The fixed debug rendering of a failed thread's payload (it carries no detail; the
  // detail was reported on standard error when the thread failed).
  std::string payload_debug() const { return "Any { .. }"; }
};

namespace detail {
// Says on standard error that the handle of thread `name` was dropped without a join, and
// aborts.
[[noreturn]] void dropped_without_join(const std::string& name) noexcept;
// Names the calling thread for the log and the operating system.
void apply_thread_name(const std::string& name);
// Reports an exception that ended a thread on standard error.
void report_failure(const std::string& name, std::exception_ptr error) noexcept;

// Blocks every signal on the calling thread (a thread started meanwhile inherits that) and, when
// it goes, restores the mask it found, which a thread started meanwhile takes as its body starts.
class SignalsBlockedForStart {
 public:
  SignalsBlockedForStart() noexcept;
  ~SignalsBlockedForStart();
  SignalsBlockedForStart(const SignalsBlockedForStart&) = delete;
  SignalsBlockedForStart& operator=(const SignalsBlockedForStart&) = delete;

  // The starting thread's own mask.
  const sigset_t& mask() const noexcept { return mask_; }

 private:
  sigset_t mask_;
};
// Sets the calling thread's signal mask.
void set_signal_mask(const sigset_t& mask) noexcept;
// Blocks every signal on the calling thread, for the rest of its life.
void block_all_signals() noexcept;

template <class R>
struct Outcome {
  std::optional<R> value;
};
template <>
struct Outcome<void> {
  bool value = false;
};
}  // namespace detail

template <class R>
class JoinHandle {
 public:
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
      if (thread_.joinable()) detail::dropped_without_join(name_);
      thread_ = std::move(other.thread_);
      name_ = std::move(other.name_);
      outcome_ = std::move(other.outcome_);
    }
    return *this;
  }
  ~JoinHandle() {
    if (!thread_.joinable()) return;
    // An exception on its way out fails the run (memory that cannot be allocated is reported
    // as such, and the process then ends without waiting): the thread is left to that end.
    if (std::uncaught_exceptions() > 0) {
      thread_.detach();
      return;
    }
    detail::dropped_without_join(name_);
  }

  const std::string& name() const { return name_; }

  // Lets the thread run on until the process ends: for a run that has failed and ends the
  // process (helper::atomic_output::end_process) without waiting for it.
  void leave_to_the_end_of_the_process() {
    if (thread_.joinable()) thread_.detach();
  }

  // Waits for the thread; its result, or JoinError when it ended by an exception.
  std::expected<R, JoinError> join() {
    if (thread_.joinable()) thread_.join();
    if constexpr (std::is_void_v<R>) {
      if (!outcome_ || !outcome_->value) return std::unexpected(JoinError{name_});
      return {};
    } else {
      if (!outcome_ || !outcome_->value) return std::unexpected(JoinError{name_});
      return std::move(*outcome_->value);
    }
  }

 private:
  template <class F>
  friend auto spawn(std::string name, F body)
      -> std::expected<JoinHandle<std::invoke_result_t<F&>>, SpawnError>;

  JoinHandle(std::thread thread, std::string name, std::shared_ptr<detail::Outcome<R>> outcome)
      : thread_(std::move(thread)), name_(std::move(name)), outcome_(std::move(outcome)) {}

  std::thread thread_;
  std::string name_;
  std::shared_ptr<detail::Outcome<R>> outcome_;
};

namespace detail {
template <class R>
void leave(JoinHandle<R>& handle) {
  handle.leave_to_the_end_of_the_process();
}
template <class R, class E>
void leave(std::expected<JoinHandle<R>, E>& started) {
  if (started) started->leave_to_the_end_of_the_process();
}
template <class R>
void leave(std::vector<JoinHandle<R>>& handles) {
  for (auto& handle : handles) handle.leave_to_the_end_of_the_process();
}
}  // namespace detail

// JoinHandle::leave_to_the_end_of_the_process for every thread started among `handles`:
// JoinHandles, results of spawn (a start that failed holds none) and vectors of JoinHandles.
template <class... Handles>
void leave_to_the_end_of_the_process(Handles&... handles) {
  (detail::leave(handles), ...);
}

// A std::thread that runs `body` and takes signals only while it does (see the top of this
// file); std::system_error when it cannot be started. For a thread owned otherwise than by a
// JoinHandle (spawn); joined like any.
template <class F>
std::thread start_thread_taking_signals_in_body(F body) {
  const detail::SignalsBlockedForStart blocked;
  return std::thread([mask = blocked.mask(), body = std::move(body)]() mutable {
    detail::set_signal_mask(mask);
    {
      // What the body holds goes with it, while it may still take signals: a write made by a
      // destructor that raises SIGPIPE must have it handled.
      F running = std::move(body);
      std::invoke(running);
    }
    detail::block_all_signals();
  });
}

// Starts `body` on a new thread called `name`.
template <class F>
auto spawn(std::string name, F body) -> std::expected<JoinHandle<std::invoke_result_t<F&>>, SpawnError> {
  using R = std::invoke_result_t<F&>;
  auto outcome = std::make_shared<detail::Outcome<R>>();
  try {
    std::thread thread = start_thread_taking_signals_in_body([name, outcome, body = std::move(body)]() mutable {
      try {
        detail::apply_thread_name(name);
        if constexpr (std::is_void_v<R>) {
          std::invoke(body);
          outcome->value = true;
        } else {
          outcome->value.emplace(std::invoke(body));
        }
      } catch (...) {
        detail::report_failure(name, std::current_exception());
      }
    });
    return JoinHandle<R>(std::move(thread), std::move(name), std::move(outcome));
  } catch (const std::system_error& e) {
    return std::unexpected(SpawnError{e.code()});
  }
}

}  // namespace helper::named_thread
