// The object at the output's name swapped for another (a FIFO, a device or a regular file, no
// link) between the walk that found it and its opening: the run writes only to an object that
// a walk found and that was then opened, walks again when what it opened is not that object,
// and gives up after three changes. The opening is held (quorvel_testing::HeldRun) until the
// test has swapped the object, so that the swap lands at a known step.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quorvel_testing/held_run.hpp"
#include "quorvel_testing/run_command.hpp"
#include "support/output_lifecycle.hpp"
#include "support/planted_link.hpp"

namespace fs = std::filesystem;

namespace {

using namespace output_lifecycle;
using quorvel_testing::HeldRun;
using quorvel_testing::read_file;

// A FIFO whose reader, open before any writer can come, drains it on a thread of its own (a
// run writing there never stalls on a full pipe) and tells, once every writer has gone,
// whether one ever opened it.
class WatchedFifo {
 public:
  explicit WatchedFifo(const fs::path& path) {
    if (::mkfifo(path.c_str(), 0600) == 0) fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0) drain_ = std::thread([this] { drain(); });
  }
  ~WatchedFifo() {
    stop();
    if (fd_ >= 0) ::close(fd_);
  }
  WatchedFifo(const WatchedFifo&) = delete;
  WatchedFifo& operator=(const WatchedFifo&) = delete;

  bool open() const { return fd_ >= 0; }

  // Once the run has ended: the bytes it wrote here.
  std::uintmax_t received() {
    stop();
    return received_;
  }
  // Once the run has ended: whether it opened the FIFO for writing. With no writer left, a
  // reader is told of a hang-up only when a writer has come since the reader opened.
  bool opened_by_a_writer() {
    stop();
    pollfd in{fd_, POLLIN, 0};
    return ::poll(&in, 1, 0) == 1 && (in.revents & POLLHUP) != 0;
  }

 private:
  void stop() {
    if (!drain_.joinable()) return;
    stopping_ = true;
    drain_.join();
  }
  void drain() {
    std::array<char, 65536> buffer{};
    for (bool last = false; !last;) {
      last = stopping_.load();  // a last pass after the stop takes what was written before it
      pollfd in{fd_, POLLIN, 0};
      ::poll(&in, 1, 10);
      ssize_t n = 0;
      while ((n = ::read(fd_, buffer.data(), buffer.size())) > 0) received_ += static_cast<std::uintmax_t>(n);
      // A writer has come and gone: the hang-up stays until the next one, so look again later
      // rather than at once.
      if (n == 0 && (in.revents & POLLHUP) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  int fd_ = -1;
  std::thread drain_;
  std::atomic<bool> stopping_{false};
  std::uintmax_t received_ = 0;
};

// What the test puts at the output's name.
enum class Kind { File, Fifo, Device };

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::File: return "file";
    case Kind::Fifo: return "FIFO";
    case Kind::Device: return "device";
  }
  return "?";
}

// An object the test put at the output's name, and what tells afterwards what became of it: a
// FIFO is watched, a file's second link (in the folder `keep`) holds its tag while nothing is
// written to it, and each is known by its inode. A device discards what is written to it, as
// /dev/null does. Each keeps a link in `keep` (see `place`), so that its inode is not freed
// when it leaves the output's name: a new object could get the same inode number otherwise.
struct Placed {
  Kind kind = Kind::File;
  std::string tag;
  mode_t mode = 0;
  ino_t inode = 0;
  std::unique_ptr<WatchedFifo> fifo;
};

class Swaps : public OutputLifecycle {
 protected:
  void SetUp() override {
    OutputLifecycle::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    folder_ = out_ / "w";
    keep_ = out_ / "keep";
    clear();
    devices_ = device_usable();
  }

  // Whether a device made here can be opened for writing: only root may make one, and a file
  // system mounted without devices refuses to open it.
  bool device_usable() const {
    const fs::path probe = out_ / "probe";
    if (::mknod(probe.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) return false;
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    fs::remove(probe);
    return fd >= 0;
  }
  // Whether the objects of `kinds` can be made here; when not, says so in the test's output.
  bool makeable(const std::vector<Kind>& kinds, const std::string& what) const {
    if (devices_ || std::find(kinds.begin(), kinds.end(), Kind::Device) == kinds.end()) return true;
    std::cout << "[  SKIPPED ] " << what
              << ": no device can be made and opened here (only root may make one, and not on a file system "
                 "mounted without devices)\n";
    return false;
  }

  // Puts a new object of `kind` tagged `tag` at `path`, in place of what is there. Unless
  // `kept` is false, it keeps a link in `keep` (and a FIFO its reader); without, its inode is
  // free again once it is removed from `path`.
  Placed place(Kind kind, const fs::path& path, const std::string& tag, mode_t file_mode = 0600,
               bool kept = true) const {
    std::error_code ec;
    fs::remove(path, ec);
    fs::remove(keep_ / tag, ec);
    Placed placed;
    placed.kind = kind;
    placed.tag = tag;
    switch (kind) {
      case Kind::File:
        std::ofstream(path) << tag;
        EXPECT_EQ(::chmod(path.c_str(), file_mode), 0) << path;
        break;
      case Kind::Fifo:
        if (kept) {
          placed.fifo = std::make_unique<WatchedFifo>(path);
          EXPECT_TRUE(placed.fifo->open()) << path;
        } else {
          EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
        }
        break;
      case Kind::Device:
        EXPECT_EQ(::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0) << path;
        break;
    }
    if (kept) fs::create_hard_link(path, keep_ / tag);
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    placed.mode = info.st_mode;
    placed.inode = info.st_ino;
    return placed;
  }

  // Nothing of the run reached `placed`: a file's other link still holds its tag, a FIFO
  // received nothing.
  void expect_unwritten(Placed& placed) const {
    SCOPED_TRACE(std::string("the ") + kind_name(placed.kind) + " " + placed.tag);
    if (placed.kind == Kind::File) {
      const std::string content = read_file(keep_ / placed.tag);
      EXPECT_TRUE(content == placed.tag) << "written to: it holds " << content.size() << " bytes";
    }
    if (placed.kind == Kind::Fifo) {
      EXPECT_EQ(placed.fifo->received(), 0u);
    }
  }
  // `path` is `placed` itself (the very inode), not a file that replaced it.
  static void expect_still_there(const fs::path& path, const Placed& placed) {
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_mode & S_IFMT, placed.mode & S_IFMT) << path;
    EXPECT_EQ(info.st_ino, placed.inode) << "the " << kind_name(placed.kind) << " " << placed.tag << " was replaced";
  }

  // The run of `args` with the `n`th opening of a path that holds `name` held until the test
  // calls release(n), for each n from 1 to `holds`.
  HeldRun start(const std::string& name, int holds, const std::vector<std::string>& args) const {
    // A rule counts only the calls that reach it (a call that an earlier rule holds goes no
    // further), so the later holds come first.
    std::string rules;
    for (int n = holds; n >= 1; --n) {
      fs::remove(release_file(n));
      if (!rules.empty()) rules += ",";
      rules += "open#" + std::to_string(n) + "~" + name + "=?" + release_file(n).string();
    }
    return HeldRun(out_, QUORVEL_HELD_CALLS_LIBRARY, rules, out_.string() + ".held.log", QUORVEL_EXECUTABLE, args);
  }
  fs::path release_file(int n) const { return out_.string() + ".release" + std::to_string(n); }
  void release(int n) const { std::ofstream(release_file(n)) << ""; }

  // Empties the output's folder and `keep`.
  void clear() const {
    for (const fs::path& folder : {folder_, keep_}) {
      fs::remove_all(folder);
      fs::create_directories(folder);
    }
  }

  // The object that the walk finds (`walked`) swapped for a new one (`swapped`) while the
  // opening is held, in a run of `args` (whose output is "w/out.json" or "w/out.tsv", with
  // -f). `walked_kept`: whether the walked object keeps its inode while the run lasts.
  struct OneSwap {
    Kind walked;
    Kind swapped;
    std::vector<std::string> args;
  };
  void swap_once(const OneSwap& c, bool walked_kept) {
    const std::string what = std::string(kind_name(c.walked)) + " swapped for a " + kind_name(c.swapped) + ", " +
                             c.args[0] + " -t " + c.args[c.args.size() - 2];
    SCOPED_TRACE(what);
    if (!makeable({c.walked, c.swapped}, what)) return;
    clear();
    const std::string name = c.args[0] == "align" ? "out.json" : "out.tsv";
    const fs::path output = folder_ / name;
    Placed walked = place(c.walked, output, "walked", 0600, walked_kept);
    HeldRun run = start(name, 1, c.args);
    ASSERT_TRUE(run.wait_until_held("open")) << run.err();
    Placed swapped = place(c.swapped, output, "swapped", 0640);
    release(1);
    ASSERT_EQ(run.wait(), 0) << run.err();

    if (walked_kept) expect_unwritten(walked);
    if (walked.fifo) {
      EXPECT_FALSE(walked.fifo->opened_by_a_writer());
    }
    if (swapped.kind == Kind::File) {
      // Replaced, with the protection of the file it replaced.
      expect_unwritten(swapped);
      struct stat info {};
      ASSERT_EQ(::lstat(output.c_str(), &info), 0);
      EXPECT_TRUE(S_ISREG(info.st_mode));
      EXPECT_NE(info.st_ino, swapped.inode) << "written in place";
      EXPECT_EQ(info.st_mode & 07777, 0640u);
      EXPECT_GT(info.st_size, static_cast<off_t>(swapped.tag.size()));
    } else {
      expect_still_there(output, swapped);
      if (swapped.kind == Kind::Fifo) {
        EXPECT_GT(swapped.fifo->received(), 0u);
      }
    }
    EXPECT_EQ(names_in(folder_), std::set<std::string>{name});
  }

  fs::path folder_;  // where the output is, a plain folder of the user's
  fs::path keep_;
  bool devices_ = false;
};

// One swap while the opening is held: the object opened is not the one the walk found, so the
// path is walked again and the output goes to what is there now, as it would have gone had it
// been there from the start: a regular file is replaced (never written in place, whatever the
// walk had found there: a FIFO written directly), a FIFO or device is written directly (never
// replaced by a regular file, whatever the walk had found: a file to replace). The replacement
// takes the protection of the file it replaces, not of the one the walk found.
TEST_F(Swaps, AnObjectSwappedBeforeItsOpeningGetsTheOutputAsItWouldHadItBeenThereFirst) {
  const std::vector<OneSwap> cases = {
      {Kind::Fifo, Kind::File, with(align("w/out.json", "1"), {"-f"})},
      {Kind::Fifo, Kind::Device, with(reformat("w/out.tsv", "4"), {"-f"})},
      {Kind::File, Kind::Fifo, with(reformat("w/out.tsv", "1"), {"--force-overwrite"})},
      {Kind::File, Kind::Device, with(align("w/out.json", "4"), {"--force-overwrite"})},
      {Kind::File, Kind::File, with(reformat("w/out.tsv", "1"), {"--force-overwrite"})},
  };
  for (const auto& c : cases) {
    swap_once(c, true);
    if (HasFatalFailure()) return;
  }
}

// The walked object removed, so that its inode number would be free again, and a new object of
// another kind made at its name before the opening. A file system that hands a freed number to
// the next new file (ext4 does, at once) would give the new object the walked one's device and
// inode numbers, all that the opening compares; the walk holds the object it found, so its
// number is not handed out while the output is opened, and the new object is told apart.
TEST_F(Swaps, AnObjectMadeWhereTheWalkedOneWasRemovedIsNotTakenForIt) {
  const std::vector<OneSwap> cases = {
      {Kind::Fifo, Kind::File, with(align("w/out.json", "1"), {"-f"})},
      {Kind::File, Kind::Fifo, with(reformat("w/out.tsv", "1"), {"--force-overwrite"})},
      {Kind::File, Kind::Device, with(align("w/out.json", "4"), {"--force-overwrite"})},
  };
  for (const auto& c : cases) {
    swap_once(c, false);
    if (HasFatalFailure()) return;
  }
}

// The object swapped again at every opening: after three walks, each of which found an object
// that was gone when it was opened, the run stops with status 1 and writes nothing anywhere.
TEST_F(Swaps, AnOutputThatChangesAtEachOfThreeOpeningsIsNotWritten) {
  struct Case {
    std::vector<Kind> objects;  // the one the first walk finds, then the one put in its place at each opening
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {{Kind::Fifo, Kind::Fifo, Kind::Fifo, Kind::Fifo}, with(align("w/out.json", "1"), {"-f"})},
      {{Kind::File, Kind::File, Kind::File, Kind::File}, with(reformat("w/out.tsv", "4"), {"--force-overwrite"})},
      {{Kind::File, Kind::Fifo, Kind::Device, Kind::File}, with(align("w/out.json", "4"), {"--force-overwrite"})},
  };
  for (const auto& c : cases) {
    std::string what = c.args[0];
    for (const Kind kind : c.objects) what += std::string(" ") + kind_name(kind);
    SCOPED_TRACE(what);
    if (!makeable(c.objects, what)) continue;
    clear();
    const std::string name = c.args[0] == "align" ? "out.json" : "out.tsv";
    const fs::path output = folder_ / name;
    std::vector<Placed> placed;
    placed.push_back(place(c.objects[0], output, "walked"));
    HeldRun run = start(name, 3, c.args);
    for (int n = 1; n <= 3; ++n) {
      ASSERT_TRUE(run.wait_until_held("open", n)) << "opening " << n << " never came: " << run.err();
      placed.push_back(place(c.objects[static_cast<std::size_t>(n)], output, "swapped" + std::to_string(n)));
      release(n);
    }
    EXPECT_EQ(run.wait(), 1);
    EXPECT_NE(run.err().find(output.string() +
                             " changed while it was being opened, so it is not written: Resource temporarily "
                             "unavailable (os error 11)"),
              std::string::npos)
        << run.err();
    for (auto& object : placed) expect_unwritten(object);
    expect_still_there(output, placed.back());
    EXPECT_EQ(names_in(folder_), std::set<std::string>{name});
  }
}

// The name swapped for another user's link, planted in an open sticky folder, to their FIFO:
// the opening does not follow it (it opens the name as the walk left it, no link), so the FIFO
// is never opened, not even to be found to be the wrong object; the walk again refuses the
// link.
TEST_F(Swaps, APlantedLinkSwappedInBeforeTheOpeningIsNeverFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can plant links as another user";
  const fs::path open = out_ / "S";
  fs::create_directories(open);
  ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
  const fs::path theirs = out_ / "d";
  fs::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), kDaemon, kDaemon), 0);
  struct Case {
    Kind walked;  // the user's own, in the open folder
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {Kind::Fifo, with(align("S/out.json", "1"), {"-f"})},
      {Kind::File, with(reformat("S/out.tsv", "4"), {"--force-overwrite"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(kind_name(c.walked)) + " to write, " + c.args[0]);
    const std::string name = c.args[0] == "align" ? "out.json" : "out.tsv";
    const fs::path output = open / name;
    Placed walked = place(c.walked, output, "walked");
    fs::remove(theirs / "fifo");
    WatchedFifo planted(theirs / "fifo");
    ASSERT_TRUE(planted.open());
    ASSERT_EQ(::chown((theirs / "fifo").c_str(), kDaemon, kDaemon), 0);
    ASSERT_EQ(::chmod((theirs / "fifo").c_str(), 0622), 0);

    HeldRun run = start(name, 1, c.args);
    ASSERT_TRUE(run.wait_until_held("open")) << run.err();
    fs::remove(output);
    plant_link(theirs / "fifo", output);
    release(1);
    EXPECT_EQ(run.wait(), 1);
    EXPECT_NE(run.err().find(planted_link_text(output)), std::string::npos) << run.err();
    EXPECT_FALSE(planted.opened_by_a_writer()) << "the planted FIFO was opened for writing";
    EXPECT_EQ(planted.received(), 0u);
    expect_unwritten(walked);
    EXPECT_EQ(names_in(open), std::set<std::string>{name});
    fs::remove(output);
  }
}

}  // namespace

// The name changed between the walk's look-up and the moment the walk takes hold of what it
// found (held): the name is looked up again. Removed, the output is made anew there; made a
// link (the user's own), the link is followed.
TEST_F(Swaps, ANameChangedBeforeTheWalkTakesHoldOfItIsLookedUpAgain) {
  struct Case {
    std::string what;
    bool to_link;
  };
  for (const Case& c : {Case{"removed", false}, Case{"made-a-link", true}}) {
    SCOPED_TRACE(c.what);
    clear();
    const fs::path output = folder_ / "out.json";
    std::ofstream(output) << "old";
    const fs::path release = out_.string() + "." + c.what + ".release";
    // The second reference taken to the output: the walk that opens it (the first is the
    // up-front check's).
    HeldRun run(out_, QUORVEL_HELD_CALLS_LIBRARY, "open/ref#2~out.json=?" + release.string(),
                out_.string() + "." + c.what + ".held.log", QUORVEL_EXECUTABLE,
                with(align("w/out.json", "1"), {"-f"}));
    ASSERT_TRUE(run.wait_until_held("open")) << run.err();
    fs::remove(output);
    if (c.to_link) fs::create_symlink(keep_ / "linked.json", output);
    std::ofstream(release) << "";
    EXPECT_EQ(run.wait(), 0) << run.err();
    const fs::path written = c.to_link ? keep_ / "linked.json" : output;
    EXPECT_EQ(quorvel_testing::lines_of(read_file(written)).size(), kReads);
  }
}
