// The walk of an output path that ends in a link of the process file system to a descriptor:
// any descriptor of the process's own table stands for itself, however the table is named; a
// number not open has nothing to write; another process's regular file is followed by the
// link's text only while that text still names it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "helper/file_handling.hpp"
#include "helper/io.hpp"
#include "helper/path_resolution.hpp"
#include "helper/unique_fd.hpp"
#include "quorvel_testing/temp_dir.hpp"

namespace fs = std::filesystem;
namespace pr = helper::path_resolution;
using helper::UniqueFd;

namespace {

class DescriptorLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "/proc is not mounted";
  }
  quorvel_testing::TempDir dir_{"quorvel_descriptor_links"};
};

// Another process that holds `fd` open (a copy of the test's), until it is let go of.
class Holder {
 public:
  Holder() : pid_(::fork()) {
    if (pid_ == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~Holder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

}  // namespace

// Whatever it leads to, a descriptor of the process's own table stands for that descriptor,
// through each name the system gives the table.
TEST_F(DescriptorLinks, EveryDescriptorOfTheProcessStandsForItself) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const UniqueFd pipe_read(ends[0]), pipe_write(ends[1]);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  const UniqueFd socket_a(ends[0]), socket_b(ends[1]);
  const UniqueFd appending(::open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  const UniqueFd device(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(appending && device);
  const std::string pid = std::to_string(::getpid());
  const std::string tid = std::to_string(::syscall(SYS_gettid));
  for (const int fd : {pipe_write.get(), socket_a.get(), appending.get(), device.get(), pipe_read.get()}) {
    for (const std::string& table : {std::string("/proc/self/fd/"), std::string("/dev/fd/"),
                                     std::string("/proc/thread-self/fd/"), "/proc/" + pid + "/fd/",
                                     "/proc/" + pid + "/task/" + tid + "/fd/"}) {
      SCOPED_TRACE(table + std::to_string(fd));
      const auto walked = pr::resolve(table + std::to_string(fd));
      ASSERT_TRUE(walked.has_value()) << walked.error().code.message();
      EXPECT_TRUE(walked->system_link);
      EXPECT_EQ(walked->own_descriptor, fd);
      EXPECT_TRUE(pr::same_object(fd, walked->object));
      EXPECT_TRUE(walked->written_in_place());
      // Only a descriptor open for writing takes the output.
      EXPECT_EQ(pr::write_access_error(*walked), fd == pipe_read.get() ? EBADF : 0);
    }
  }
}

// A number that is not open in the process's table has nothing to write: Bad file descriptor,
// and the output check names the path given.
TEST_F(DescriptorLinks, ANumberNotOpenIsABadDescriptor) {
  // A number above those the walk itself opens (which take the lowest free ones).
  const int fd = 999;
  ASSERT_LT(::fcntl(fd, F_GETFD), 0);
  const auto walked = pr::resolve("/proc/self/fd/" + std::to_string(fd));
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(walked.error().code, std::make_error_code(std::errc::bad_file_descriptor));
  EXPECT_TRUE(walked.error().unusable_descriptor);
  fs::create_symlink("/dev/fd/" + std::to_string(fd), dir_ / "out.json");
  const auto checked = helper::file_handling::check_output_file(dir_ / "out.json", true, {helper::io::OutputFormat::Json});
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message(), "Io error: Output '" + (dir_ / "out.json").string() +
                                           "' cannot be reached: Bad file descriptor (os error 9)");
}

// Another process's descriptor of a regular file leads to that file by the link's text; once the
// file is removed, the text ("…/held (deleted)") names no file of it, and a file made there by
// that name would take the output: refused with "No such file or directory", as the output
// check says too.
TEST_F(DescriptorLinks, AnotherProcesssDescriptorOfARemovedFileIsRefused) {
  const UniqueFd held(::open((dir_ / "held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(held);
  const Holder holder;
  const std::string link = "/proc/" + std::to_string(holder.pid()) + "/fd/" + std::to_string(held.get());
  const auto present = pr::resolve(link);
  ASSERT_TRUE(present.has_value()) << present.error().code.message();
  EXPECT_EQ(present->path(), fs::canonical(dir_.path()) / "held");
  EXPECT_EQ(present->own_descriptor, -1);

  fs::remove(dir_ / "held");
  const auto removed = pr::resolve(link);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().code, std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_TRUE(removed.error().unusable_descriptor);
  // Nor does a file that has taken the text's name stand for it.
  std::ofstream(dir_ / "held (deleted)") << "x";
  const auto taken = pr::resolve(link);
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(taken.error().unusable_descriptor);
  fs::remove(dir_ / "held (deleted)");

  fs::create_symlink(link, dir_ / "out.json");
  const auto checked = helper::file_handling::check_output_file(dir_ / "out.json", true, {helper::io::OutputFormat::Json});
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message(), "Io error: Output '" + (dir_ / "out.json").string() +
                                           "' cannot be reached: No such file or directory (os error 2)");
}
