#include "helper/named_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <array>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>

#include "helper/errors.hpp"
#include "helper/logger.hpp"

using helper::named_thread::spawn;

TEST(NamedThread, NamesTheThreadForTheLogAndTheSystemAndReturnsTheResult) {
  struct Case {
    std::string name;
    std::string os_name;
  };
  const std::array<Case, 3> cases = {{{"producer", "producer"},
                                      {"worker12", "worker12"},
                                      {"a-very-long-thread-name", "a-very-long-thr"}}};
  for (const auto& c : cases) {
    auto handle = spawn(c.name, [] {
      std::array<char, 32> buf{};
      ::pthread_getname_np(::pthread_self(), buf.data(), buf.size());
      return std::pair<std::string, std::string>(helper::logger::thread_name(), buf.data());
    });
    ASSERT_TRUE(handle.has_value());
    EXPECT_EQ(handle->name(), c.name);
    auto result = handle->join();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->first, c.name);
    EXPECT_EQ(result->second, c.os_name);
  }
}

TEST(NamedThread, VoidBodyJoinsCleanly) {
  int touched = 0;
  auto handle = spawn("writer", [&touched] { touched = 1; });
  ASSERT_TRUE(handle.has_value());
  EXPECT_TRUE(handle->join().has_value());
  EXPECT_EQ(touched, 1);
}

TEST(NamedThread, FailureIsReportedOnStderrAndMakesTheJoinFail) {
  testing::internal::CaptureStderr();
  auto fatal = spawn("worker0", []() -> int {
    helper::errors::unreachable("test reason");
  });
  auto other = spawn("progress", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(fatal.has_value());
  ASSERT_TRUE(other.has_value());
  auto fatal_result = fatal->join();
  auto other_result = other->join();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(fatal_result.has_value());
  EXPECT_EQ(fatal_result.error().thread_name, "worker0");
  EXPECT_EQ(fatal_result.error().payload_debug(), "Any { .. }");
  ASSERT_FALSE(other_result.has_value());
  EXPECT_EQ(other_result.error().thread_name, "progress");
  EXPECT_NE(err.find("thread 'worker0' panicked: internal error: entered unreachable code: test reason"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("thread 'progress' panicked: boom"), std::string::npos) << err;
}

namespace {

bool blocked_here(int signal_number) {
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, signal_number) == 1;
}

}  // namespace

// A thread takes signals only while its body runs: the body has the starting thread's mask,
// and once it is over, while the C library (or a sanitizer's runtime) takes the thread down,
// every signal is blocked. (A signal handled there, on a thread without the runtime's state,
// crashed a build under the thread sanitizer.)
TEST(NamedThread, TakesSignalsOnlyWhileItsBodyRuns) {
  pthread_key_t key;
  // Its destructor runs on the thread after the body, and records what is blocked there.
  ASSERT_EQ(::pthread_key_create(&key, [](void* at_end) { *static_cast<bool*>(at_end) = blocked_here(SIGPIPE); }), 0);
  sigset_t only_usr2;
  sigemptyset(&only_usr2);
  sigaddset(&only_usr2, SIGUSR2);
  sigset_t previous;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &only_usr2, &previous), 0);
  bool blocked_at_end = false;
  auto handle = spawn("worker0", [&blocked_at_end, key] {
    ::pthread_setspecific(key, &blocked_at_end);
    return std::pair<bool, bool>(blocked_here(SIGUSR2), blocked_here(SIGPIPE));
  });
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(handle.has_value());
  const auto in_body = handle->join();
  ::pthread_key_delete(key);
  ASSERT_TRUE(in_body.has_value());
  EXPECT_EQ(*in_body, std::make_pair(true, false)) << "the body's mask is not the starting thread's";
  EXPECT_TRUE(blocked_at_end) << "a signal can be handled on the thread after its body";
}

TEST(NamedThread, CountsBeyondTheSystemsLimitCannotStart) {
  EXPECT_EQ(helper::named_thread::first_start_beyond_system_limit(8), std::nullopt);
  const auto beyond = helper::named_thread::first_start_beyond_system_limit(UINT64_MAX);
  ASSERT_TRUE(beyond.has_value());
  EXPECT_GT(*beyond, 8u);
  EXPECT_EQ(helper::named_thread::resource_unavailable().message(), "Resource temporarily unavailable (os error 11)");
}

// A handle dropped, or overwritten, before its thread was joined is a fault that ends the
// process at once, naming the thread: a forgotten join cannot pass unseen. (The cases run in
// a child that runs this program anew, which is sound whatever threads this one has.)
TEST(NamedThreadDeathTest, AHandleDroppedWithoutAJoinEndsTheProcessNamingTheThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto forgotten = spawn("forgotten", [] {});
        if (!forgotten) std::_Exit(1);
      },
      "^thread 'forgotten' was dropped without a join\n$");
  EXPECT_DEATH(
      {
        auto first = spawn("first", [] {});
        auto second = spawn("second", [] {});
        if (!first || !second) std::_Exit(1);
        *first = std::move(*second);
      },
      "^thread 'first' was dropped without a join\n$");
}


// A handle dropped while an exception unwinds the stack (memory that could not be allocated,
// on its way to fail the run) leaves its thread to the end of the process: the exception is
// what the run reports.
TEST(NamedThreadDeathTest, AHandleDroppedByAnExceptionLeavesItsThreadToTheEndOfTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        try {
          auto running = spawn("running", [] {});
          if (!running) std::_Exit(1);
          throw std::bad_alloc();
        } catch (const std::bad_alloc&) {
          std::_Exit(3);
        }
      },
      ::testing::ExitedWithCode(3), "^$");
}
