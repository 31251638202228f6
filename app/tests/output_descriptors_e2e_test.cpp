// An output named by a link to one of the run's own descriptors (/dev/stdout, /dev/stdin,
// /dev/fd/N, /proc/self/fd/N, ...) is written as that descriptor, whatever it is, with the flags
// of its open file description left as they were; a descriptor the run was not given open for
// writing is refused before any input is read, naming the path given. A link to another
// process's descriptor of a file removed since is refused too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "example_dataset.hpp"
#include "quorvel_testing/run_command.hpp"
#include "quorvel_testing/signal_defaults.hpp"
#include "quorvel_testing/temp_dir.hpp"
#include "quorvel_testing/traced_run.hpp"
#include "helper/unique_fd.hpp"

namespace fs = std::filesystem;

namespace {

using helper::UniqueFd;
using quorvel_testing::read_file;
using quorvel_testing::shell_quote;

// How the run's descriptor `target` is given: a copy of the test's descriptor `source`, or
// closed (-1).
struct Given {
  int target;
  int source;
};

// Starts quorvel with `args` in `dir`: standard input /dev/null, standard output into
// `dir`/.stdout and standard error into `dir`/.stderr, then the descriptors `given`.
constexpr std::size_t kMostGiven = 4;
pid_t start_run(const fs::path& dir, const std::vector<std::string>& args, const std::vector<Given>& given) {
  if (given.size() > kMostGiven) return -1;
  std::vector<std::string> words{QUORVEL_EXECUTABLE};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const std::string out = (dir / ".stdout").string();
  const std::string err = (dir / ".stderr").string();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Only async-signal-safe calls from here: the test's process may have other threads.
  quorvel_testing::restore_default_signals();
  if (::chdir(dir.c_str()) != 0) ::_exit(126);
  // The sources out of the way of the targets first.
  int moved[kMostGiven];
  for (std::size_t i = 0; i < given.size(); ++i) {
    moved[i] = given[i].source < 0 ? -1 : ::fcntl(given[i].source, F_DUPFD_CLOEXEC, 100);
  }
  ::dup2(::open("/dev/null", O_RDONLY | O_CLOEXEC), 0);
  ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), 1);
  ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), 2);
  for (std::size_t i = 0; i < given.size(); ++i) {
    if (moved[i] < 0) {
      ::close(given[i].target);
    } else {
      ::dup2(moved[i], given[i].target);
    }
  }
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

int wait_for(pid_t pid) {
  int raw = 0;
  if (::waitpid(pid, &raw, 0) != pid) return -1;
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

int run(const fs::path& dir, const std::vector<std::string>& args, const std::vector<Given>& given) {
  return wait_for(start_run(dir, args, given));
}

// Everything that comes from `fd` until its writers have gone.
std::string read_all(int fd) {
  std::string data;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

// Up to `size` bytes from `fd`, fewer when nothing more comes for 30 s.
std::string read_some(int fd, std::size_t size) {
  std::string data;
  char buffer[65536];
  while (data.size() < size) {
    pollfd in{fd, POLLIN, 0};
    if (::poll(&in, 1, 30000) <= 0) break;
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, size - data.size()));
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

struct Pipe {
  UniqueFd read, write;
};
Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool non_blocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// Six generated reads, their align output made once as the input of reformat, and each
// command's output written to a file: what a descriptor must get.
class OutputDescriptors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = std::make_unique<quorvel_testing::TempDir>("quorvel_output_descriptors");
    quorvel_examples::ExampleOptions options;
    options.n_reads = 6;
    options.n_bases = 150;
    data_ = quorvel_examples::write_example_dataset(*root_ / "data", options);
    // A BAM that no run may read: a refusal up front never gets to it.
    std::ofstream(*root_ / "unread.bam") << "not a BAM file";
    for (const auto& args : {align("file.json"),
                             std::vector<std::string>{"align", "-b", data_.bam.string(), "-p", data_.pod5.at(0).string(),
                                                      "-k", data_.kmer_table.string(), "-o", "aligned.parquet", "-l",
                                                      "3", "-t", "1"},
                             reformat("file.tsv")}) {
      const auto r = quorvel_testing::run_command(root_->path(), QUORVEL_EXECUTABLE, args);
      ASSERT_EQ(r.status, 0) << r.err;
    }
    ASSERT_FALSE(file_output(".json").empty());
    ASSERT_FALSE(file_output(".tsv").empty());
  }
  static void TearDownTestSuite() { root_.reset(); }

  void SetUp() override {
    ASSERT_NE(root_, nullptr);
    if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "/proc is not mounted";
    dir_ = *root_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
  }

  // `quorvel align` of the generated reads into `output`, one thread (so the same bytes each run).
  static std::vector<std::string> align(const std::string& output, const std::string& bam = {}) {
    return {"align", "-b", bam.empty() ? data_.bam.string() : bam, "-p", data_.pod5.at(0).string(), "-k",
            data_.kmer_table.string(), "-o", output, "-l", "3", "-t", "1", "--rescale-max-len", "0", "-f"};
  }
  // `quorvel reformat` of the align output into `output`: a TSV written by one last write.
  static std::vector<std::string> reformat(const std::string& output) {
    return {"reformat", "-a", (*root_ / "aligned.parquet").string(), "-o", output, "-m", "GGA", "--output-shape",
            "melted", "-t", "1", "-f"};
  }
  // The run's output written to a file, for the output with `extension`.
  static std::string file_output(const std::string& extension) { return read_file(*root_ / ("file" + extension)); }

  // A link `name` in the test's folder to `target`.
  void link(const std::string& name, const std::string& target) const { fs::create_symlink(target, dir_ / name); }

  static inline std::unique_ptr<quorvel_testing::TempDir> root_;
  static inline quorvel_examples::ExampleDataset data_;
  fs::path dir_;
};

}  // namespace

// A socket as standard output (one end of a socket pair, as a parent that talks to its child
// through one gives it): the output goes to it, and what comes out of the other end is what a
// file gets.
TEST_F(OutputDescriptors, ASocketAsStandardOutputGetsTheOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string extension;
  };
  for (const auto& c : {Case{align("so.json"), ".json"}, Case{reformat("so.tsv"), ".tsv"}}) {
    SCOPED_TRACE(c.args.front());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    link("so" + c.extension, "/dev/stdout");
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd ours(ends[0]);
    UniqueFd theirs(ends[1]);
    const pid_t pid = start_run(dir_, c.args, {{1, theirs.get()}});
    theirs.reset();
    const std::string received = read_all(ours.get());
    EXPECT_EQ(wait_for(pid), 0) << read_file(dir_ / ".stderr");
    EXPECT_TRUE(received == file_output(c.extension)) << received.size() << " bytes received";
  }
}

// A pipe as standard output, full when the run starts to write: the run waits for room without
// changing the flags of the pipe's open file description, which the test's end shares (O_NONBLOCK
// set there would make the test's own writes fail meanwhile), and where the one who shares it
// has made it non-blocking, the run still writes all its output. align writes each record as it
// comes (but the last byte, left for the last write); reformat's TSV here is one last write.
TEST_F(OutputDescriptors, APipeAsStandardOutputKeepsItsFlags) {
  const auto with_batches_of_one = [](std::vector<std::string> args) {
    args.insert(args.end(), {"--output-batch-size", "1"});
    return args;
  };
  struct Case {
    std::vector<std::string> args;
    std::string extension;
    bool shared_non_blocking;
  };
  const std::vector<Case> cases = {
      {reformat("so.tsv"), ".tsv", false},
      {with_batches_of_one(align("so.json")), ".json", false},
      {reformat("so.tsv"), ".tsv", true},
      {with_batches_of_one(align("so.json")), ".json", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.shared_non_blocking ? ", non-blocking" : ", blocking"));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    link("so" + c.extension, "/dev/stdout");
    Pipe pipe = make_pipe();
    ASSERT_TRUE(pipe.read);
    if (c.shared_non_blocking) {
      ASSERT_EQ(::fcntl(pipe.write.get(), F_SETFL, O_NONBLOCK), 0);
    }
    // Filled through a description of the test's own, which may be non-blocking.
    const std::string own_end = "/proc/self/fd/" + std::to_string(pipe.write.get());
    const UniqueFd filler(::open(own_end.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(filler);
    std::size_t filled = 0;
    const std::string block(4096, 'x');
    for (ssize_t n; (n = ::write(filler.get(), block.data(), block.size())) > 0;) {
      filled += static_cast<std::size_t>(n);
    }

    const pid_t pid = start_run(dir_, c.args, {{1, pipe.write.get()}});
    // The run waits for room, in a write or in a look for room.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool waiting = false;
    while (!waiting && std::chrono::steady_clock::now() < deadline) {
      waiting = quorvel_testing::in_system_call(pid, {SYS_poll, SYS_ppoll, SYS_write});
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(waiting) << "the run did not wait for room";
    EXPECT_EQ(non_blocking(pipe.write.get()), c.shared_non_blocking) << "the shared pipe's flags changed";
    // What the test put there, then the run's output; the test's end stays open meanwhile, so
    // the flags can be read once the run has ended.
    const std::string expected = file_output(c.extension);
    const std::string received = read_some(pipe.read.get(), filled + expected.size());
    EXPECT_EQ(wait_for(pid), 0) << read_file(dir_ / ".stderr");
    EXPECT_EQ(non_blocking(pipe.write.get()), c.shared_non_blocking) << "the shared pipe's flags changed";
    ASSERT_GE(received.size(), filled);
    EXPECT_TRUE(received.substr(filled) == expected) << received.size() - filled << " bytes of output";
  }
}

// A descriptor that cannot take the output is refused before any input is read (the BAM given
// is none, and is never opened), status 1, naming the path given and the system's reason; the
// descriptor gets nothing, and nothing is made by name.
TEST_F(OutputDescriptors, ADescriptorThatCannotTakeTheOutputIsRefusedUpFront) {
  const std::string unread = (*root_ / "unread.bam").string();
  const std::string exists_not_writable = "' exists and cannot be written: Bad file descriptor (os error 9)";
  const std::string not_reachable = "' cannot be reached: Bad file descriptor (os error 9)";
  Pipe input = make_pipe();
  ASSERT_TRUE(input.read);
  std::ofstream(dir_ / "kept") << "kept";
  const UniqueFd read_only(::open((dir_ / "kept").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(read_only);
  // Another process's descriptor (to the run, the test is one) of a file removed since: its link
  // reads "…/held (deleted)".
  const UniqueFd removed(::open((dir_ / "held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(removed);
  fs::remove(dir_ / "held");
  struct Case {
    std::string name;  // the output, a link in the test's folder
    std::string target;
    std::vector<Given> given;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      // The read end of a pipe: the run must not write into its own input.
      {"in.json", "/dev/stdin", {{0, input.read.get()}}, exists_not_writable},
      {"in2.json", "/proc/thread-self/fd/0", {{0, input.read.get()}}, exists_not_writable},
      // A regular file open only for reading.
      {"ro.json", "/dev/stdout", {{1, read_only.get()}}, exists_not_writable},
      // A number not open: neither when the run starts nor, as 1 here, once the run has opened
      // something under it.
      {"nine.json", "/dev/fd/9", {}, not_reachable},
      {"closed.json", "/dev/stdout", {{1, -1}}, not_reachable},
      {"closed2.json", "/proc/self/fd/1", {{1, -1}}, not_reachable},
      {"other.json", "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(removed.get()), {},
       "' cannot be reached: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " -> " + c.target);
    link(c.name, c.target);
    const int status = run(dir_, align(c.name, unread), c.given);
    EXPECT_EQ(status, 1);
    const std::string err = read_file(dir_ / ".stderr");
    EXPECT_NE(err.find("Failed to parse input data: PathError: Io error: Output '" + (dir_ / c.name).string() +
                       c.refusal),
              std::string::npos)
        << err;
  }
  pollfd in{input.read.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&in, 1, 0), 0) << "the run wrote into its input";
  EXPECT_EQ(read_file(dir_ / "kept"), "kept");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{".stderr", ".stdout", "closed.json", "closed2.json", "in.json", "in2.json",
                                          "kept", "nine.json", "other.json", "ro.json"}));
}

// In a PID namespace of its own that kept the outer /proc, the run's process number is not the
// one /proc/self leads to; its descriptors are still its own: after `>> log` the output is
// appended to the log, and a file removed since it was opened gets the output, nothing is made
// by name.
TEST_F(OutputDescriptors, InAPidNamespaceWithTheOuterProcTheRunsDescriptorsAreItsOwn) {
  if (quorvel_testing::run_script(dir_, "unshare -p -f true", {}).status != 0) {
    GTEST_SKIP() << "no PID namespace can be made here (unshare -p -f)";
  }
  link("so.json", "/dev/stdout");
  std::string command = shell_quote(QUORVEL_EXECUTABLE);
  for (const auto& word : align("so.json")) command += " " + shell_quote(word);
  const auto r = quorvel_testing::run_script(
      dir_,
      "echo earlier > log; unshare -p -f sh -c \"$1 >> log\"; echo $? > appended; "
      "exec 3> gone; ln gone kept; rm gone; unshare -p -f sh -c \"$1 >&3\"; echo $? > removed",
      {command});
  EXPECT_EQ(read_file(dir_ / "appended"), "0\n") << r.err;
  EXPECT_EQ(read_file(dir_ / "removed"), "0\n") << r.err;
  EXPECT_TRUE(read_file(dir_ / "log") == "earlier\n" + file_output(".json")) << read_file(dir_ / "log").substr(0, 40);
  EXPECT_TRUE(read_file(dir_ / "kept") == file_output(".json")) << read_file(dir_ / "kept").size() << " bytes kept";
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{".stderr", ".stdout", "appended", "kept", "log", "removed", "so.json"}));
}
