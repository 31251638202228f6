// Links planted while a run works: the output is walked again when it is opened, and what is
// opened must be what that walk found. An input's opening is held (quorvel_testing::HeldRun)
// until the test has changed the path, so that the change lands at a known step.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quorvel_testing/held_run.hpp"
#include "quorvel_testing/run_command.hpp"
#include "quorvel_testing/unprivileged.hpp"
#include "support/output_lifecycle.hpp"

namespace fs = std::filesystem;

namespace {

using namespace output_lifecycle;
using quorvel_testing::HeldRun;

constexpr uid_t kDaemon = 1;

// "Link '<link>' in the sticky folder '<folder>' …": the refusal of a planted link.
std::string planted_link_text(const fs::path& link) {
  return "Link '" + link.string() + "' in the sticky folder '" + link.parent_path().string() +
         "', which users other than its owner may write, belongs to neither the user nor the folder's owner, "
         "so it is not followed: Permission denied (os error 13)";
}

class LateLinks : public OutputLifecycle {
 protected:
  void SetUp() override {
    OutputLifecycle::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (::geteuid() != 0) GTEST_SKIP() << "only root can plant links as another user";
    // An open sticky folder of root's, and another user's FIFO, read by that user.
    open_ = out_ / "S";
    fs::create_directories(open_);
    ASSERT_EQ(::chmod(open_.c_str(), 01777), 0);
    fs::create_directories(out_ / "d");
    ASSERT_EQ(::chown((out_ / "d").c_str(), kDaemon, kDaemon), 0);
    fifo_ = out_ / "d" / "fifo";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0622), 0);
    ASSERT_EQ(::chown(fifo_.c_str(), kDaemon, kDaemon), 0);
    reader_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader_, 0);
    std::ofstream(out_ / "motifs.fa") << ">m\nA\n";
  }
  void TearDown() override {
    if (reader_ >= 0) ::close(reader_);
  }

  // Plants `link` leading to `target`, owned by another user.
  static void plant(const fs::path& target, const fs::path& link) {
    fs::create_symlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), kDaemon, kDaemon), 0);
  }
  // Waits for the run's end while the FIFO's reader drains it (a run that writes there must not
  // stall on a full pipe); the status, and the bytes the reader received in `received_`.
  int wait_draining(HeldRun& run) {
    std::atomic<bool> ended{false};
    std::thread reader([&] {
      char buffer[4096];
      for (bool last = false; !last;) {
        last = ended.load();
        pollfd readable{reader_, POLLIN, 0};
        if (::poll(&readable, 1, 20) <= 0 || (readable.revents & POLLIN) == 0) continue;
        for (ssize_t n; (n = ::read(reader_, buffer, sizeof buffer)) > 0;) {
          received_.append(buffer, static_cast<size_t>(n));
        }
      }
    });
    const int status = run.wait();
    ended = true;
    reader.join();
    return status;
  }
  // The run of `args` with the opening of a path that holds `opened` held until the test says.
  HeldRun start(const std::string& opened, const std::vector<std::string>& args) const {
    return HeldRun(out_, QUORVEL_HELD_CALLS_LIBRARY, "open#1~" + opened + "=?" + release_file().string(),
                   out_.string() + ".held.log", QUORVEL_EXECUTABLE, args);
  }
  fs::path release_file() const { return out_.string() + ".release"; }
  void release() const { std::ofstream(release_file()) << ""; }

  // reformat of the align output into `output`, its motifs read from a file.
  std::vector<std::string> reformat_from_file(const std::string& output) const {
    return {"reformat", "-a", (dir_ / "full.parquet").string(), "-o", output, "-M", "motifs.fa",
            "--alignment-type", "reference", "-s", "interpolate", "--target-size", "4", "--output-shape",
            "melted", "-t", "1"};
  }

  fs::path open_;
  fs::path fifo_;
  int reader_ = -1;
  std::string received_;
};

}  // namespace

// A link planted in an open sticky folder after the up-front check, while the run reads its
// input, is refused when the output is opened: nothing reaches where it leads.
TEST_F(LateLinks, ALinkPlantedOnceTheRunHasStartedIsRefusedWhenTheOutputIsOpened) {
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string input;  // the input read between the check and the output's opening
  };
  const std::vector<Case> cases = {
      {"align", with(align("S/late.json", "1"), {"-f"}), kKmersName},
      {"align -t 4", with(align("S/late.parquet", "4"), {"-f"}), kKmersName},
      {"reformat", with(reformat_from_file("S/late.tsv"), {"-f"}), "motifs.fa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(release_file());
    const fs::path late = out_ / c.args[std::find(c.args.begin(), c.args.end(), "-o") - c.args.begin() + 1];
    HeldRun run = start(c.input, c.args);
    ASSERT_TRUE(run.wait_until_held("open")) << run.err();
    plant(fifo_, late);
    release();
    EXPECT_EQ(wait_draining(run), 1);
    EXPECT_NE(run.err().find(planted_link_text(late)), std::string::npos) << run.err();
    EXPECT_EQ(received_.size(), 0u);
    EXPECT_TRUE(fs::is_fifo(fifo_));
    EXPECT_EQ(names_in(open_), std::set<std::string>{late.filename().string()});
    fs::remove(late);
  }
}

// The path changes between the walk that opens the output and the opening itself (held): the
// object opened is not the one walked to, so the path is walked again, and the planted link
// is refused there. The user's own link leads to a FIFO in an open sticky folder, or the output
// replaces a file there; another user's link to their FIFO takes its place.
TEST_F(LateLinks, AnOutputSwappedBetweenTheWalkAndItsOpeningIsWalkedAgain) {
  struct Case {
    std::string what;
    std::string name;  // in the open folder: what the walk reaches, then the planted link
    std::vector<std::string> args;
    bool fifo;  // the walk reaches a FIFO (written directly); otherwise a file to replace
  };
  const std::vector<Case> cases = {
      {"align into a FIFO", "sink.fifo", with(align("mine.json", "1"), {"-f"}), true},
      {"reformat replacing a file", "old.tsv", with(reformat("S/old.tsv", "1"), {"-f"}), false},
      {"align -t 4 replacing a file", "old.parquet", with(align("S/old.parquet", "4"), {"-f"}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(release_file());
    const fs::path swapped = open_ / c.name;
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(swapped.c_str(), 0600), 0);
      fs::remove(out_ / "mine.json");
      fs::create_symlink(swapped, out_ / "mine.json");
    } else {
      std::ofstream(swapped) << "old";
    }
    // The FIFO the walk reaches gets a reader, so that its opening does not wait for one.
    const int own_reader = c.fifo ? ::open(swapped.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    HeldRun run = start(c.name, c.args);
    ASSERT_TRUE(run.wait_until_held("open")) << run.err();
    fs::remove(swapped);
    plant(fifo_, swapped);
    release();
    EXPECT_EQ(wait_draining(run), 1);
    EXPECT_NE(run.err().find(planted_link_text(swapped)), std::string::npos) << run.err();
    EXPECT_EQ(received_.size(), 0u);
    if (own_reader >= 0) ::close(own_reader);
    EXPECT_TRUE(fs::is_fifo(fifo_));
    EXPECT_EQ(names_in(open_), std::set<std::string>{c.name});
    fs::remove(swapped);
  }
}

// A folder on the way swapped for another user's link between the walk's look-up and its
// opening (held) is looked up again, and the link is refused with the link's message.
TEST_F(LateLinks, AFolderOnTheWaySwappedForAPlantedLinkIsLookedUpAgain) {
  const fs::path swapped = open_ / "swapdir";
  fs::create_directories(swapped);
  // The second reference taken to the folder: the walk that opens the output (the first is the
  // up-front check's).
  HeldRun run(out_, QUORVEL_HELD_CALLS_LIBRARY, "open/ref#2~swapdir=?" + release_file().string(),
              out_.string() + ".held.log", QUORVEL_EXECUTABLE, with(align("S/swapdir/out.json", "1"), {"-f"}));
  ASSERT_TRUE(run.wait_until_held("open")) << run.err();
  fs::rename(swapped, out_ / "moved");
  plant(out_ / "d", swapped);
  release();
  EXPECT_EQ(wait_draining(run), 1);
  EXPECT_NE(run.err().find(planted_link_text(swapped)), std::string::npos) << run.err();
  EXPECT_EQ(names_in(out_ / "d"), std::set<std::string>{"fifo"});
  EXPECT_TRUE(fs::is_empty(out_ / "moved"));
}
