// The steps of an output that an ending signal waits for (creating and listing the temporary
// file, its rename, the write that completes a direct output) allocate no memory: where no
// signal thread runs, a handler that waits for such a step may have interrupted another
// thread inside the allocator, and a step that allocated would then wait for it for ever.
//
// This program's operator new counts the allocations made while the calling thread holds the
// ending signals blocked, which a step does for as long as it lasts.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "helper/atomic_output.hpp"
#include "helper/signal_gate.hpp"
#include "quorvel_testing/temp_dir.hpp"

namespace fs = std::filesystem;
using helper::atomic_output::AtomicOutputFile;

namespace {

std::atomic<bool> g_watching{false};
std::atomic<int> g_allocations_in_steps{0};

bool ending_signals_blocked() {
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGTERM) == 1;
}

// Counts the allocations made while watched with the ending signals blocked.
class StepAllocations {
 public:
  StepAllocations() {
    g_allocations_in_steps = 0;
    g_watching = true;
  }
  ~StepAllocations() { g_watching = false; }
  StepAllocations(const StepAllocations&) = delete;
  StepAllocations& operator=(const StepAllocations&) = delete;
  int count() const { return g_allocations_in_steps.load(); }
};

}  // namespace

void* operator new(std::size_t size) {
  if (g_watching.load(std::memory_order_relaxed) && ending_signals_blocked()) ++g_allocations_in_steps;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
// The replacement pair: what operator new above takes from malloc goes back to free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

TEST(AtomicOutputSteps, TheStepsASignalWaitsForAllocateNoMemory) {
  ASSERT_FALSE(ending_signals_blocked()) << "the test must start with the ending signals unblocked";
  quorvel_testing::TempDir dir("quorvel_atomic_output_steps");
  std::ofstream(dir / "old.json") << "old";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const bool with_pipe = fs::exists("/proc/self/fd/" + std::to_string(fds[1]));
  if (with_pipe) fs::create_symlink("/proc/self/fd/" + std::to_string(fds[1]), dir / "pipe.json");

  StepAllocations allocations;
  for (const auto& [name, overwrite] : {std::pair{"new.json", false}, std::pair{"old.json", true}}) {
    auto file = AtomicOutputFile::create(dir / name, overwrite);
    ASSERT_TRUE(file.has_value()) << file.error().os_text;
    ASSERT_EQ(file->write_last(file->fd(), "new", 3), 0);
    ASSERT_TRUE(file->commit().has_value());
  }
  if (with_pipe) {
    auto file = AtomicOutputFile::create(dir / "pipe.json", true);
    ASSERT_TRUE(file.has_value()) << file.error().os_text;
    ASSERT_TRUE(file->written_directly());
    ASSERT_EQ(file->write_last(file->fd(), "new", 3), 0);
    ASSERT_TRUE(file->commit().has_value());
  }
  EXPECT_EQ(allocations.count(), 0);
  EXPECT_EQ(quorvel_testing::read_file(dir / "old.json"), "new");
  ::close(fds[0]);
  ::close(fds[1]);

  // The count sees an allocation inside a step.
  {
    helper::signal_gate::Transition step;
    const std::string text(64, 'x');
    EXPECT_EQ(text.size(), 64u);
  }
  EXPECT_GT(allocations.count(), 0);
}
