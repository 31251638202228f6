// The write that completes an output written directly is one that an ending signal waits for,
// so it must never block: a reader that stops reading while it is under way cannot keep the
// run from ending once a signal has claimed the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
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

// Claims the end of the run (by `end` at the latest) while the last write is under way, then
// expects that write to return, without an error, within kBound.
void claim_the_end_during(std::future<int>& last_write, Clock::time_point end) {
  while (helper::signal_gate::try_claim_end(SIGTERM) != helper::signal_gate::Claim::Ended) {
    if (Clock::now() > end) fail("the end of the run cannot be claimed during the last write");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (last_write.wait_for(kBound) != std::future_status::ready) {
    fail("the last write has not returned " + std::to_string(kBound.count()) +
         " s after a signal claimed the end of the run: it blocks on a reader that stopped reading");
  }
  if (const int err = last_write.get(); err != 0) fail("the last write failed: error " + std::to_string(err));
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
  claim_the_end_during(last_write, Clock::now() + kBound);
  if (written != 2 * static_cast<std::size_t>(capacity)) {
    fail("the last write reports " + std::to_string(written) + " bytes written, not the " +
         std::to_string(2 * capacity) + " the reader took or holds");
  }
  if (file->commit()) fail("an output whose last write did not end counts as complete");
  ::_exit(0);
}

// The same through a link to a descriptor of the process (/dev/fd/N), open on one end of a pipe
// or of a socket pair that the test reads from the other end: the write waits for room without
// O_NONBLOCK ever set on the descriptor's open file description, which others may share.
[[noreturn]] void stop_reading_during_the_last_write_to_a_descriptor_then_claim_the_end(const fs::path& dir,
                                                                                         bool socket) {
  int ends[2];
  if (socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0 : ::pipe2(ends, O_CLOEXEC) != 0) {
    fail("cannot make the descriptors");
  }
  const int reader = ends[0];
  const int writer = ends[1];
  const fs::path link = dir / "out.json";
  fs::create_symlink("/dev/fd/" + std::to_string(writer), link);
  auto file = AtomicOutputFile::create(link, true);
  if (!file || !file->written_directly()) fail("the descriptor is not written directly");

  const std::string data(std::size_t{16} << 20, 'q');
  std::size_t written = 0;
  auto last_write = std::async(std::launch::async,
                               [&] { return file->write_last(file->fd(), data.data(), data.size(), &written); });
  // Take some of what came, then stop reading, once the write has filled what it could.
  int held = 0;
  if (!wait_until_the_pipe_holds(reader, 4096)) fail("the last write put nothing in the descriptor");
  std::string taken(4096, '\0');
  if (::read(reader, taken.data(), taken.size()) != 4096) fail("cannot read what came");
  const auto end = Clock::now() + kBound;
  for (int before = -1; before != held; std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    before = held;
    if (::ioctl(reader, FIONREAD, &held) != 0 || Clock::now() > end) fail("cannot tell what the descriptor holds");
    if ((::fcntl(writer, F_GETFL) & O_NONBLOCK) != 0) fail("O_NONBLOCK set on the descriptor's open file description");
  }
  claim_the_end_during(last_write, end);
  if (::ioctl(reader, FIONREAD, &held) != 0) fail("cannot tell what the descriptor holds");
  if (written != taken.size() + static_cast<std::size_t>(held)) {
    fail("the last write reports " + std::to_string(written) + " bytes written, not the " +
         std::to_string(taken.size() + static_cast<std::size_t>(held)) + " the reader took or holds");
  }
  if ((::fcntl(writer, F_GETFL) & O_NONBLOCK) != 0) fail("O_NONBLOCK left on the descriptor's open file description");
  if (file->commit()) fail("an output whose last write did not end counts as complete");
  ::_exit(0);
}

}  // namespace

TEST(AtomicOutputLastWrite, ReturnsOnceTheEndIsClaimedWhateverDescriptorItWritesTo) {
  if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "/proc is not mounted";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "a socket" : "a pipe");
    quorvel_testing::TempDir dir("quorvel_last_write");
    EXPECT_EXIT(stop_reading_during_the_last_write_to_a_descriptor_then_claim_the_end(dir.path(), socket),
                ::testing::ExitedWithCode(0), "^$");
  }
}

TEST(AtomicOutputLastWrite, ReturnsOnceTheEndIsClaimedThoughItsReaderStoppedReading) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  quorvel_testing::TempDir dir("quorvel_last_write");
  EXPECT_EXIT(stop_reading_during_the_last_write_then_claim_the_end(dir / "out.json"), ::testing::ExitedWithCode(0),
              "^$");
}
