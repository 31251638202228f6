// The write that completes an output written directly is one that an ending signal waits for,
// so it must never block: a reader that stops reading while it is under way cannot keep the
// run from ending once a signal has claimed the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "helper/atomic_output.hpp"
#include "helper/signal_gate.hpp"
#include "quorvel_testing/temp_dir.hpp"

namespace fs = std::filesystem;
using helper::atomic_output::AtomicOutputFile;

namespace {

using Clock = std::chrono::steady_clock;

// How long the test waits for anything here; all of it takes milliseconds when the write is
// made as it should be.
constexpr std::chrono::seconds kBound{10};

// Ends the (child) process with status 1, saying why on standard error.
[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::fflush(stderr);
  ::_exit(1);
}

// Waits (up to kBound) until the pipe read through `reader` holds `bytes`.
bool wait_until_the_pipe_holds(int reader, int bytes) {
  const auto end = Clock::now() + kBound;
  for (int held = 0; Clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
    if (::ioctl(reader, FIONREAD, &held) == 0 && held >= bytes) return true;
  }
  return false;
}

// A FIFO's reader takes one pipeful of the last write and then stops reading; a signal then
// claims the end of the run (as the signal thread does). The write must return at once, with
// what the reader took and no error, and the output must not count as complete. Runs in a
// child process: the claim holds for the rest of the process.
[[noreturn]] void stop_reading_during_the_last_write_then_claim_the_end(const fs::path& fifo) {
  if (::mkfifo(fifo.c_str(), 0600) != 0) fail("cannot make the FIFO");
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int capacity = reader < 0 ? -1 : ::fcntl(reader, F_SETPIPE_SZ, 4096);
  if (capacity <= 0) fail("cannot open the FIFO's reading end with a small buffer");
  auto file = AtomicOutputFile::create(fifo, true);
  if (!file || !file->written_directly()) fail("the FIFO is not written directly");

  const std::string data(std::size_t{1} << 20, 'q');
  std::size_t written = 0;
  auto last_write = std::async(std::launch::async,
                               [&] { return file->write_last(file->fd(), data.data(), data.size(), &written); });
  // The write goes on once the reader has taken a pipeful; then the reader stops.
  if (!wait_until_the_pipe_holds(reader, capacity)) fail("the last write put nothing in the pipe");
  std::string taken(static_cast<std::size_t>(capacity), '\0');
  if (::read(reader, taken.data(), taken.size()) != capacity) fail("cannot read a pipeful");
  if (!wait_until_the_pipe_holds(reader, capacity)) fail("the last write stopped after its first pipeful");

  // Busy while the write's step is under way; it waits between pieces.
  const auto end = Clock::now() + kBound;
  while (helper::signal_gate::try_claim_end(SIGTERM) != helper::signal_gate::Claim::Ended) {
    if (Clock::now() > end) fail("the end of the run cannot be claimed during the last write");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (last_write.wait_for(kBound) != std::future_status::ready) {
    fail("the last write has not returned " + std::to_string(kBound.count()) +
         " s after a signal claimed the end of the run: it blocks on a reader that stopped reading");
  }
  if (const int err = last_write.get(); err != 0) fail("the last write failed: error " + std::to_string(err));
  if (written != 2 * static_cast<std::size_t>(capacity)) {
    fail("the last write reports " + std::to_string(written) + " bytes written, not the " +
         std::to_string(2 * capacity) + " the reader took or holds");
  }
  if (file->commit()) fail("an output whose last write did not end counts as complete");
  ::_exit(0);
}

}  // namespace

TEST(AtomicOutputLastWrite, ReturnsOnceTheEndIsClaimedThoughItsReaderStoppedReading) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  quorvel_testing::TempDir dir("quorvel_last_write");
  EXPECT_EXIT(stop_reading_during_the_last_write_then_claim_the_end(dir / "out.json"), ::testing::ExitedWithCode(0),
              "^$");
}
