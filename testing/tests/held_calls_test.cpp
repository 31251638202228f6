// The held-calls library itself (testing/held_calls/held_calls.c), loaded into a probe that
// makes the calls a case names and reports how each went: every kind of rule holds or fails
// the calls it names and only those, and a rule it cannot read ends the process at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvel_testing/held_run.hpp"
#include "quorvel_testing/temp_dir.hpp"

namespace {

using quorvel_testing::HeldRun;
using quorvel_testing::read_file;
using quorvel_testing::TempDir;

// What the test does once the run holds a call: the data file must hold `file_holds` by then
// (the write held is made or not yet); then it ends the hold by creating the release file, by a
// signal the probe does not handle, or by killing the run.
struct WhileHeld {
  std::string call;
  std::string file_holds;
  enum { Release, SignalUser, Kill } then;
};

struct Case {
  std::string name;
  std::string rules;  // RELEASE stands for the release file's path
  std::vector<std::string> steps;
  std::string report;  // the probe's standard output
  std::string log;
  int status = 0;  // -1: ended by a signal
  std::optional<WhileHeld> while_held{};
  std::string file_holds{};  // the data file "f" at the end (when not empty)
  std::chrono::milliseconds at_least{0};
};

class HeldCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"plain", ".out.tmp-1", "beta"}) std::ofstream(dir_.path() / name) << "x";
    std::filesystem::create_directory(dir_.path() / "folder");
    ASSERT_EQ(::mkfifo((dir_.path() / "pipe").c_str(), 0600), 0);
  }

  HeldRun start(const std::string& rules, const std::vector<std::string>& steps) const {
    return HeldRun(dir_.path(), QUORVEL_HELD_CALLS_LIBRARY, rules, log_path(), QUORVEL_HELD_CALLS_PROBE, steps);
  }
  std::filesystem::path log_path() const { return dir_.path() / ".held.log"; }
  std::filesystem::path release_file() const { return dir_.path() / "release"; }

  TempDir dir_;
};

std::string with_release(std::string rules, const std::string& release) {
  if (const auto at = rules.find("RELEASE"); at != std::string::npos) rules.replace(at, 7, release);
  return rules;
}

}  // namespace

TEST_F(HeldCalls, EachRuleHoldsOrFailsTheCallsItNamesAndOnlyThose) {
  const std::string held_write = "held write\nreleased write\n";
  const std::string text_95(95, 't');
  const std::vector<Case> cases = {
      {"a hold before the call, for its time", "write~B=1000", {"write:f:A", "write:f:B"},
       "write ok\nwrite ok\n", held_write, 0, {}, "AB", std::chrono::milliseconds(1000)},
      {"a hold before the call until a file exists", "write~B=?RELEASE", {"write:f:A", "write:f:B"},
       "write ok\nwrite ok\n", held_write, 0, WhileHeld{"write", "A", WhileHeld::Release}, "AB"},
      {"a hold once the call is made, until a signal is pending", "write~B=+60000", {"write:f:A", "write:f:B"},
       "write ok\n", held_write, -1, WhileHeld{"write", "AB", WhileHeld::SignalUser}, "AB"},
      {"a write's return held for its time, whatever signal is pending", "write~B=>1000",
       {"pend", "write:f:A", "write:f:B"}, "pend ok\nwrite ok\nwrite ok\n", held_write, 0, {}, "AB",
       std::chrono::milliseconds(1000)},
      {"only the write that completes BYTES bytes", "write@3=>60000", {"write:f:A", "write:f:BC", "write:f:D"},
       "write ok\n", "held write\n", -1, WhileHeld{"write", "ABC", WhileHeld::Kill}},
      {"only the N-th call, failed", "write#2=!28", {"write:f:A", "write:f:B", "write:f:C"},
       "write ok\nwrite errno 28\nwrite ok\n", "failed write\n", 0, {}, "AC"},
      {"only a write whose data holds TEXT (95 bytes)", "write~" + text_95 + "=!27",
       {"write:f:" + text_95.substr(1), "write:f:" + text_95}, "write ok\nwrite errno 27\n", "failed write\n"},
      {"only a path that holds TEXT, by descriptor or stream", "open~beta=!2",
       {"open:plain", "open:beta", "fopen:plain", "fopen:beta"}, "open ok\nopen errno 2\nfopen ok\nfopen errno 2\n",
       "failed open\nfailed open\n"},
      {"not a reference (O_PATH), which opens nothing", "open#1~plain=!2", {"reference:plain", "open:plain"},
       "reference ok\nopen errno 2\n", "failed open\n"},
      {"a reference (O_PATH) only", "open/ref~plain=!2", {"open:plain", "reference:plain"},
       "open ok\nreference errno 2\n", "failed open\n"},
      {"a temporary path", "open/tmp=!13,rename/tmp=!18", {"open:plain", "open:.out.tmp-1", "rename:.out.tmp-1:out"},
       "open ok\nopen errno 13\nrename errno 18\n", "failed open\nfailed rename\n"},
      {"a temporary file's descriptor", "write/tmp=!28", {"write:plain:A", "write:.out.tmp-1:A"},
       "write ok\nwrite errno 28\n", "failed write\n"},
      {"a folder's descriptor", "fsync/dir=!5", {"fsync:plain", "fsync:folder"}, "fsync ok\nfsync errno 5\n",
       "failed fsync\n"},
      {"a FIFO's descriptor", "write/fifo=!32", {"write:plain:A", "write:pipe:A"}, "write ok\nwrite errno 32\n",
       "failed write\n"},
      {"the other calls on a descriptor", "fchown=!1,fchmod=!30,fsetxattr=!77",
       {"fchown:plain", "fchmod:plain", "fsetxattr:plain"}, "fchown errno 1\nfchmod errno 30\nfsetxattr errno 77\n",
       "failed fchown\nfailed fchmod\nfailed fsetxattr\n"},
      {"a rename without replacing", "renameat2=!17", {"renameat2:beta:gamma"}, "renameat2 errno 17\n",
       "failed renameat2\n"},
      {"a thread's start", "pthread_create=!11", {"thread"}, "thread errno 11\n", "failed pthread_create\n"},
      {"a thread's join", "pthread_join=!35", {"thread"}, "thread errno 35\n", "failed pthread_join\n"},
      {"the end of the process", "_exit=1", {"exit:3"}, "", "held _exit\nreleased _exit\n", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.rules);
    std::filesystem::remove(dir_.path() / "f");
    std::filesystem::remove(release_file());
    const auto started = std::chrono::steady_clock::now();
    HeldRun run = start(with_release(c.rules, release_file().string()), c.steps);
    if (c.while_held) {
      ASSERT_TRUE(run.wait_until_held(c.while_held->call)) << run.err();
      EXPECT_EQ(read_file(dir_.path() / "f"), c.while_held->file_holds);
      switch (c.while_held->then) {
        case WhileHeld::Release:
          std::ofstream(release_file()).flush();
          break;
        case WhileHeld::SignalUser:
          run.signal(SIGUSR1);
          break;
        case WhileHeld::Kill:
          run.signal(SIGKILL);
          break;
      }
    }
    EXPECT_EQ(run.wait(), c.status) << run.err();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, c.at_least);
    // Far below the 60 s that a hold the test ends would otherwise last.
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_EQ(read_file(dir_.path() / ".stdout"), c.report);
    EXPECT_EQ(run.err(), "");
    EXPECT_EQ(run.log(), c.log);
    if (!c.file_holds.empty()) {
      EXPECT_EQ(read_file(dir_.path() / "f"), c.file_holds);
    }
  }
}

// A rule the library cannot read ends the process as it loads, with status 125 and one line on
// standard error naming the rule (cut, ending in "...", when it is too long for the line) and
// why: the probe makes no call at all.
TEST_F(HeldCalls, ARuleThatCannotBeReadEndsTheProcessAtOnce) {
  std::string seventeen_rules = "fsync=1";
  for (int i = 0; i < 16; ++i) seventeen_rules += ",fsync=1";
  const std::string unknown_call =
      "unknown call (write, fsync, fchown, fchmod, fsetxattr, open, rename, renameat2, pthread_create, pthread_join "
      "or _exit)";
  const std::string long_unknown_call = "wirte~" + std::string(400, 't') + "=1";
  // Two bytes a letter: a cut anywhere may fall within one.
  std::string long_unknown_call_in_letters = "wirte~";
  for (int i = 0; i < 200; ++i) long_unknown_call_in_letters += "\u00e9";
  long_unknown_call_in_letters += "=1";
  const struct {
    std::string rules;
    std::string named;  // the rule the message names; with `cut`, the start of it
    std::string why{};  // when given, the whole line is checked
    bool cut = false;   // the rule is quoted cut, and "..." follows it
  } cases[] = {
      {"wirte=1", "wirte=1", unknown_call},
      {"fsync=1,wirte=1", "wirte=1"},
      {"write", "write"},
      {"write/temp=1", "write/temp=1"},
      {"open/dir=1", "open/dir=1"},
      {"rename/ref=1", "rename/ref=1"},
      {"write/ref=1", "write/ref=1"},
      {"_exit/tmp=1", "_exit/tmp=1"},
      {"write#abc=1", "write#abc=1", "#N needs a number from 1 to 1000000000"},
      {"write#0=1", "write#0=1", "#N needs a number from 1 to 1000000000"},
      {"write#1000000001=1", "write#1000000001=1", "#N needs a number from 1 to 1000000000"},
      {"write#99999999999=1", "write#99999999999=1", "#N needs a number from 1 to 1000000000"},
      {"write#2@3=>1", "write#2@3=>1"},
      {"write@x=>1", "write@x=>1", "@BYTES needs a number from 1 to 1125899906842624"},
      {"write@1125899906842625=>1", "write@1125899906842625=>1", "@BYTES needs a number from 1 to 1125899906842624"},
      {"write@3=1", "write@3=1"},
      {"fsync@3=>1", "fsync@3=>1"},
      {"write~" + std::string(96, 't') + "=1", "write~" + std::string(96, 't') + "=1"},
      // A long rule whose line fits whole is not cut.
      {"write~" + std::string(400, 't') + "=1", "write~" + std::string(400, 't') + "=1",
       "~TEXT is longer than 95 bytes"},
      {long_unknown_call, long_unknown_call.substr(0, 300), unknown_call, true},
      {long_unknown_call_in_letters, long_unknown_call_in_letters.substr(0, 200), unknown_call, true},
      {"write~=1", "write~=1"},
      {"fsync~x=1", "fsync~x=1"},
      {"fsync=", "fsync="},
      {"fsync=abc", "fsync=abc"},
      {"fsync=12x", "fsync=12x"},
      {"fsync=!", "fsync=!"},
      {"fsync=!0", "fsync=!0"},
      {"fsync=!4096", "fsync=!4096", "!ERRNO needs an error number from 1 to 4095"},
      {"fsync=?", "fsync=?"},
      {"fsync=+5", "fsync=+5"},
      {"open=>5", "open=>5"},
      {"_exit=!5", "_exit=!5"},
      {"write=1,,fsync=1", ""},
      {"write=1,", ""},
      {seventeen_rules, "fsync=1"},
  };
  const std::string line_start = "held_calls: cannot read the rule \"";
  const std::string middle = "\" of QUORVEL_HELD_CALLS: ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules);
    HeldRun run = start(c.rules, {"write:f:A"});
    EXPECT_EQ(run.wait(), 125);
    const std::string err = run.err();
    // One line, ended.
    EXPECT_TRUE(!err.empty() && err.find('\n') == err.size() - 1) << err;
    if (c.cut) {
      EXPECT_TRUE(err.starts_with(line_start + c.named)) << err;
      const std::string end = "..." + middle + c.why + "\n";
      EXPECT_TRUE(err.ends_with(end)) << err;
      // Cut at a character boundary: what is quoted is the rule's start, whole characters.
      const std::string quoted = err.substr(line_start.size(), err.size() - line_start.size() - end.size());
      EXPECT_TRUE(c.rules.starts_with(quoted)) << quoted;
      EXPECT_TRUE(quoted.empty() || (static_cast<unsigned char>(c.rules[quoted.size()]) & 0xC0) != 0x80) << quoted;
      EXPECT_LT(quoted.size(), c.rules.size());
    } else if (!c.why.empty()) {
      EXPECT_EQ(err, line_start + c.named + middle + c.why + "\n");
    } else {
      EXPECT_NE(err.find(line_start + c.named + middle), std::string::npos) << err;
    }
    EXPECT_EQ(read_file(dir_.path() / ".stdout"), "");
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "f"));
  }
}
