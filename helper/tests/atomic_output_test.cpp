// Output files that appear under their name only once complete.
#include "helper/atomic_output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorvel_testing/temp_dir.hpp"

namespace fs = std::filesystem;
using helper::atomic_output::AtomicOutputFile;
using helper::atomic_output::OutputFileError;
using quorvel_testing::read_file;

namespace {

class TempDir : public quorvel_testing::TempDir {
 public:
  TempDir() : quorvel_testing::TempDir("quorvel_atomic_output") {}
};

void write_text(int fd, const std::string& text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Every name in the directory (hidden ones included).
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

}  // namespace

TEST(AtomicOutputFile, AppearsOnlyWhenCommittedAndLeavesNothingOtherwise) {
  TempDir dir;
  const fs::path path = dir / "out.tsv";
  {
    auto file = AtomicOutputFile::create(path, false);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->path(), path);
    EXPECT_EQ(file->write_path().parent_path(), dir.path());
    EXPECT_TRUE(file->write_path().filename().string().starts_with(".out.tsv.tmp-")) << file->write_path();
    write_text(file->fd(), "complete\n");
    EXPECT_FALSE(fs::exists(path));
    ASSERT_TRUE(file->commit().has_value());
    EXPECT_TRUE(file->commit().has_value());  // once committed, again is a no-op
    EXPECT_TRUE(file->committed());
  }
  EXPECT_EQ(read_file(path), "complete\n");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out.tsv"});

  // Never committed: nothing stays, neither the temporary file nor anything at the path.
  {
    auto file = AtomicOutputFile::create(dir / "failed.tsv", false);
    ASSERT_TRUE(file.has_value());
    write_text(file->fd(), "half");
    AtomicOutputFile moved = std::move(*file);  // the new owner removes it
  }
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out.tsv"});
}

TEST(AtomicOutputFile, ExistingFilesWithAndWithoutOverwriting) {
  TempDir dir;
  const fs::path path = dir / "out.parquet";
  std::ofstream(path) << "old";

  auto refused = AtomicOutputFile::create(path, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, OutputFileError::Kind::Exists);

  // Overwriting: the old file stays whole until the new one replaces it.
  {
    auto file = AtomicOutputFile::create(path, true);
    ASSERT_TRUE(file.has_value());
    write_text(file->fd(), "new");
    EXPECT_EQ(read_file(path), "old");
  }
  EXPECT_EQ(read_file(path), "old");
  auto file = AtomicOutputFile::create(path, true);
  ASSERT_TRUE(file.has_value());
  write_text(file->fd(), "new");
  ASSERT_TRUE(file->commit().has_value());
  EXPECT_EQ(read_file(path), "new");

  // Without overwriting, a file that appears after the creation is never replaced.
  const fs::path late = dir / "late.parquet";
  {
    auto racing = AtomicOutputFile::create(late, false);
    ASSERT_TRUE(racing.has_value());
    write_text(racing->fd(), "mine");
    std::ofstream(late) << "theirs";
    auto committed = racing->commit();
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error().kind, OutputFileError::Kind::Exists);
  }
  EXPECT_EQ(read_file(late), "theirs");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"late.parquet", "out.parquet"}));
}

TEST(AtomicOutputFile, SymbolicLinksAreFollowedToTheirTarget) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  fs::create_directory(dir / "links");
  std::ofstream(dir / "sub" / "existing.json") << "old";
  struct Case {
    std::string link;
    fs::path target;    // what the link names
    fs::path written;   // the file that must hold the output
    bool overwrite;
  };
  const Case cases[] = {
      {"dangling_relative.json", "../sub/new_a.json", dir / "sub" / "new_a.json", false},
      {"dangling_absolute.json", dir / "sub" / "new_b.json", dir / "sub" / "new_b.json", false},
      {"to_existing.json", "../sub/existing.json", dir / "sub" / "existing.json", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const fs::path link = dir / "links" / c.link;
    fs::create_symlink(c.target, link);
    auto file = AtomicOutputFile::create(link, c.overwrite);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->write_path().parent_path(), c.written.parent_path()) << file->write_path();
    write_text(file->fd(), c.link);
    ASSERT_TRUE(file->commit().has_value());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(c.written), c.link);
  }
  EXPECT_EQ(names_in(dir / "sub"), (std::set<std::string>{"existing.json", "new_a.json", "new_b.json"}));
}

TEST(AtomicOutputFile, ADeviceIsWrittenDirectly) {
  if (!fs::exists("/dev/null")) GTEST_SKIP() << "/dev/null is absent";
  TempDir dir;
  fs::create_symlink("/dev/null", dir / "null.json");
  auto file = AtomicOutputFile::create(dir / "null.json", true);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->write_path(), "/dev/null");  // where the link leads
  write_text(file->fd(), "discarded");
  ASSERT_TRUE(file->commit().has_value());
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_TRUE(fs::is_symlink(dir / "null.json"));
}

namespace {

// A pipe in `fds` and a link `link` to its write end's descriptor, as /dev/stdout leads to
// /proc/self/fd/1; false where /proc is not mounted.
bool pipe_behind_link(int (&fds)[2], const fs::path& link) {
  if (::pipe(fds) != 0) return false;
  const fs::path fd_link = fs::path("/proc/self/fd") / std::to_string(fds[1]);
  if (!fs::exists(fd_link)) return false;
  fs::create_symlink(fd_link, link);
  return true;
}

}  // namespace

TEST(AtomicOutputFile, APipeReachedThroughLinksIsWrittenDirectly) {
  // /dev/stdout leads to /proc/self/fd/1, whose link text for a pipe ("pipe:[N]") is no path.
  int fds[2];
  TempDir dir;
  if (!pipe_behind_link(fds, dir / "out.json")) GTEST_SKIP() << "/proc is not mounted";
  {
    auto file = AtomicOutputFile::create(dir / "out.json", true);
    ASSERT_TRUE(file.has_value()) << file.error().os_text;
    write_text(file->fd(), "through the pipe");
    ASSERT_TRUE(file->commit().has_value());
  }
  ::close(fds[1]);
  char buffer[64] = {};
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(::read(fds[0], buffer, sizeof buffer))), "through the pipe");
  ::close(fds[0]);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out.json"});
  EXPECT_TRUE(fs::is_symlink(dir / "out.json"));
}

// The last write of an output written directly is made without blocking: more than the pipe
// holds goes in pieces, each as much as the reader has made room for, and the descriptor
// blocks again afterwards.
TEST(AtomicOutputFile, TheLastWriteOfADirectOutputGoesInPiecesWithoutBlocking) {
  int fds[2];
  TempDir dir;
  if (!pipe_behind_link(fds, dir / "out.json")) GTEST_SKIP() << "/proc is not mounted";
  ::fcntl(fds[0], F_SETPIPE_SZ, 4096);
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  std::string received;
  // Reads to the end of the file: until the file below, the pipe's last write end, is closed.
  std::jthread reader([&received, fd = fds[0]] {
    char buffer[1000];
    for (ssize_t n = 0; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  {
    auto file = AtomicOutputFile::create(dir / "out.json", true);
    ::close(fds[1]);
    ASSERT_TRUE(file.has_value()) << file.error().os_text;
    std::size_t written = 0;
    EXPECT_EQ(file->write_last(file->fd(), data.data(), data.size(), &written), 0);
    EXPECT_EQ(written, data.size());
    EXPECT_EQ(::fcntl(file->fd(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_TRUE(file->commit().has_value());
  }
  reader.join();
  EXPECT_TRUE(received == data) << received.size() << " of " << data.size() << " bytes";
}

TEST(AtomicOutputFile, AReplacedFileKeepsItsPermissionBits) {
  TempDir dir;
  for (const auto mode : {fs::perms(0600), fs::perms(0640), fs::perms(0755), fs::perms(0664)}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const fs::path path = dir / "out.tsv";
    std::ofstream(path) << "old";
    fs::permissions(path, mode);
    auto file = AtomicOutputFile::create(path, true);
    ASSERT_TRUE(file.has_value()) << file.error().os_text;
    write_text(file->fd(), "new");
    ASSERT_TRUE(file->commit().has_value());
    EXPECT_EQ(read_file(path), "new");
    EXPECT_EQ(fs::status(path).permissions(), mode);
  }
}

TEST(AtomicOutputFile, UncommittedFilesAreRemovedOnRequest) {
  // What an ending process (std::_Exit, a signal) relies on: the registry lists every
  // temporary file until it is committed.
  TempDir dir;
  auto kept = AtomicOutputFile::create(dir / "kept.json", false);
  ASSERT_TRUE(kept.has_value());
  ASSERT_TRUE(kept->commit().has_value());
  auto first = AtomicOutputFile::create(dir / "a.json", false);
  auto second = AtomicOutputFile::create(dir / "b.parquet", false);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(names_in(dir.path()).size(), 3u);
  helper::atomic_output::remove_uncommitted();
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"kept.json"});
}

TEST(AtomicOutputFile, CreationFailuresAreSystemErrorsNamingTheOutput) {
  TempDir dir;
  const fs::path output = dir / "no" / "such" / "out.json";
  auto missing = AtomicOutputFile::create(output, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, OutputFileError::Kind::Io);
  EXPECT_EQ(missing.error().os_text, "cannot create " + output.string() + ": No such file or directory (os error 2)");
}

// A path that ends in a separator names a folder, as the system reads it: the output is
// neither created nor does it replace a file of that name.
TEST(AtomicOutputFile, APathEndingInASeparatorIsRefusedAsTheSystemRefusesIt) {
  TempDir dir;
  std::ofstream(dir / "ex.json") << "old";
  struct Case {
    std::string name;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"new.json/", "Is a directory (os error 21)"},
      {"ex.json/", "Not a directory (os error 20)"},
      {"ex.json/.", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path output = dir.path().string() + "/" + c.name;
    for (const bool overwrite : {false, true}) {
      auto file = AtomicOutputFile::create(output, overwrite);
      ASSERT_FALSE(file.has_value());
      EXPECT_EQ(file.error().os_text, "cannot create " + output.string() + ": " + c.reason);
    }
  }
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"ex.json"});
  EXPECT_EQ(read_file(dir / "ex.json"), "old");
}

// An output reached through a link to a descriptor of the process goes to that descriptor,
// whatever it leads to: a file open to append gets the output after what it holds, and a file
// removed since gets it all the same; no file is created or replaced by name.
TEST(AtomicOutputFile, ALinkToADescriptorOfTheProcessWritesToThatDescriptor) {
  TempDir dir;
  if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "/proc is not mounted";
  const auto write_through = [&](int fd) {
    fs::remove(dir / "so.json");
    fs::create_symlink("/dev/fd/" + std::to_string(fd), dir / "so.json");
    auto file = AtomicOutputFile::create(dir / "so.json", true);
    ASSERT_TRUE(file.has_value()) << file.error().os_text;
    EXPECT_TRUE(file->written_directly());
    write_text(file->fd(), "output\n");
    ASSERT_TRUE(file->commit().has_value());
  };
  std::ofstream(dir / "log") << "earlier\n";
  const int appending = ::open((dir / "log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(appending, 0);
  write_through(appending);
  ::close(appending);
  EXPECT_EQ(read_file(dir / "log"), "earlier\noutput\n");

  // Removed while open: a second name keeps the file to look at.
  const int removed = ::open((dir / "gone").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(removed, 0);
  fs::create_hard_link(dir / "gone", dir / "kept");
  fs::remove(dir / "gone");
  write_through(removed);
  ::close(removed);
  EXPECT_EQ(read_file(dir / "kept"), "output\n");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"kept", "log", "so.json"}));

  // A descriptor open only for reading cannot take the output.
  const int reading = ::open((dir / "log").c_str(), O_RDONLY | O_CLOEXEC);
  fs::remove(dir / "so.json");
  fs::create_symlink("/dev/fd/" + std::to_string(reading), dir / "so.json");
  auto refused = AtomicOutputFile::create(dir / "so.json", true);
  ::close(reading);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().os_text, "cannot create " + (dir / "so.json").string() + ": Bad file descriptor (os error 9)");
  EXPECT_EQ(read_file(dir / "log"), "earlier\noutput\n");
}

// Another user's FIFO planted in an open sticky folder once the path was checked is refused
// when the output is opened: the walk there applies the same rule.
TEST(AtomicOutputFile, AFifoPlantedInAnOpenStickyFolderIsNeverOpened) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a FIFO owned by another user";
  TempDir dir;
  const fs::path open_folder = dir / "S";
  fs::create_directory(open_folder);
  ASSERT_EQ(::chmod(open_folder.c_str(), 01777), 0);
  const fs::path planted = open_folder / "out.json";
  ASSERT_EQ(::mkfifo(planted.c_str(), 0666), 0);
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  const int reader = ::open(planted.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto file = AtomicOutputFile::create(planted, true);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().kind, OutputFileError::Kind::LinkRefused);
  EXPECT_NE(file.error().os_text.find("FIFO '" + planted.string() + "' in the sticky folder"), std::string::npos)
      << file.error().os_text;
  // No writer ever opened it: its reader sees no end of a writer's data.
  pollfd readable{reader, POLLIN, 0};
  EXPECT_EQ(::poll(&readable, 1, 0), 0);
  ::close(reader);
}
