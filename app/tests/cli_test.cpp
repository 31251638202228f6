/*
 * Tests the command line first in process and then as an executable. In process, `cli::parse_args`
 * writes to string streams and either returns an exit status, when help, a version or an error
 * ends the run, or returns none, when a command is left for dispatch. Most of these tests go
 * through `parse`, which builds a new app for each call so that no parsed state carries over.
 * Colour depends on environment variables shared by the whole process, so the tests that set them
 * also unset them. The executable is run through a shell for its statuses, and through fork and
 * exec where its output pipe has no reader.
 */
#include <array>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli.hpp"
#include "helper/errors.hpp"
#include "quorvel_testing/signal_defaults.hpp"

namespace {

// `status` has no value when the arguments matched a command that the caller should now run;
// otherwise it is the exit status.
struct Outcome {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// Puts the program name in front, as in a real argv, so `parse({})` stands for `quorvel` typed
// alone. The app is gone on return; a test that inspects the matched command must build its own.
Outcome parse(std::vector<std::string> args) {
  args.insert(args.begin(), "quorvel");
  auto app = cli::init_cli();
  std::ostringstream out;
  std::ostringstream err;
  Outcome o;
  o.status = cli::parse_args(*app, args, out, err);
  o.out = out.str();
  o.err = err.str();
  return o;
}

class NoColour : public ::testing::Test {
 protected:
  void SetUp() override {
    // A value inherited from the caller's shell would force colours and break the plain-text
    // comparisons.
    unsetenv("CLICOLOR_FORCE");
    setenv("NO_COLOR", "1", 1);
  }
  // The environment outlives the test, and ColourForced, in the same process, must not find the
  // variable still set.
  void TearDown() override { unsetenv("NO_COLOR"); }
};

TEST_F(NoColour, TopLevelDefinition) {
  auto app = cli::init_cli();
  EXPECT_EQ(app->get_name(), "quorvel");
  // The filter accepts each subcommand. Called without one, `get_subcommands` returns just those
  // that were parsed, and nothing has been parsed here.
  const auto subs = app->get_subcommands([](const CLI::App*) { return true; });
  ASSERT_EQ(subs.size(), 3U);
  EXPECT_EQ(subs[0]->get_name(), "align");
  EXPECT_EQ(subs[0]->get_description(), "Perform signal-to-sequence alignment");
  EXPECT_EQ(subs[1]->get_name(), "reformat");
  EXPECT_EQ(subs[1]->get_description(), "Process alignments to prepare for analyses");
  EXPECT_EQ(subs[2]->get_name(), "help");
}

TEST_F(NoColour, StatusesAndStreams) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool on_stdout;
    const char* contains;
  };
  // Text that was asked for goes to standard output with status 0, and errors go to standard error
  // with status 2. The first case is the mixed one: no command prints the help, but as an error.
  // `-h align` prints the help of align, not the top-level one.
  const std::vector<Case> cases = {
      {{}, 2, false, "Quorvel - Signal-to-sequence alignment and processing"},
      {{"-V"}, 0, true, "quorvel 0.3.1\n"},
      {{"--version"}, 0, true, "quorvel 0.3.1\n"},
      {{"-h"}, 0, true, "Usage: quorvel"},
      {{"--help"}, 0, true, "Commands:"},
      {{"help"}, 0, true, "Commands:"},
      {{"help", "align"}, 0, true, "Path to a BAM input file. Only a single file must be provided."},
      {{"align", "-h"}, 0, true, "Path to the BAM input"},
      {{"align", "--help"}, 0, true, "Path to a BAM input file."},
      {{"reformat", "--help"}, 0, true, "Notes about the coordinate systems for filtering reads:"},
      {{"frobnicate"}, 2, false, "error:"},
      {{"help", "frobnicate"}, 2, false, "unrecognized subcommand 'frobnicate'"},
      {{"--nope"}, 2, false, "error:"},
      {{"align"}, 2, false, "--bam is required"},
      {{"align", "-V"}, 2, false, "error:"},  // the subcommands have no version flag
      {{"align", "-b", "x.bam", "-p", "a", "-k", "k.txt", "-o", "o.parquet", "--rna=true"}, 2, false,
       "--rna=true"},
      {{"align", "-b", "x.bam", "-p", "a", "-k", "k.txt", "-o", "o.parquet", "help"}, 2, false,
       "unexpected argument 'help'"},
      {{"--"}, 2, false, "Usage: quorvel"},
      // A word before the command is unexpected there, whatever follows it.
      {{"--", "align", "-b", "x.bam", "-p", "a", "-k", "k.txt", "-o", "o.json"}, 2, false,
       "error: The following argument was not expected: --\n\nUsage: quorvel [OPTIONS] <COMMAND>\n"},
      {{"--", "align"}, 2, false, "error: The following argument was not expected: --\n"},
      {{"frobnicate", "align"}, 2, false, "error: The following argument was not expected: frobnicate\n"},
      {{"--nope", "align"}, 2, false, "error: The following argument was not expected: --nope\n"},
      {{"-h", "align"}, 0, true, "Usage: quorvel align"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const Outcome o = parse(c.args);
    // Each case must end during parsing. This also guards the dereference below, which is
    // undefined on an empty optional.
    ASSERT_TRUE(o.status.has_value());
    EXPECT_EQ(*o.status, c.status);
    const std::string& stream = c.on_stdout ? o.out : o.err;
    const std::string& other = c.on_stdout ? o.err : o.out;
    EXPECT_NE(stream.find(c.contains), std::string::npos) << stream;
    EXPECT_TRUE(other.empty()) << other;
  }
}

TEST_F(NoColour, AboutTextIsPlainWithoutColours) {
  const Outcome o = parse({"--help"});
  // The escape character starts each ANSI colour sequence, so its absence shows that the text is
  // plain.
  EXPECT_EQ(o.out.find('\x1b'), std::string::npos);
  EXPECT_TRUE(o.out.starts_with("Quorvel - Signal-to-sequence alignment and processing\n"));
  // align, then help, in the command list
  EXPECT_LT(o.out.find("  align"), o.out.find("  help"));
}

TEST(ColourForced, AboutTextIsGreenBold) {
  // The text goes to a string stream, not a terminal, so colours have to be forced. The test stays
  // outside the NoColour fixture, which sets the opposite.
  setenv("CLICOLOR_FORCE", "1", 1);
  const Outcome o = parse({"-h"});
  unsetenv("CLICOLOR_FORCE");
  // 32 is green, 1 is bold and 0 resets both, so the colour ends with the title.
  EXPECT_TRUE(o.out.starts_with("\x1b[32m\x1b[1mQuorvel - Signal-to-sequence alignment and processing\x1b[0m"));
}

TEST(Parse, MatchedAlignIsLeftForDispatch) {
  // Built here and not through `parse`, since the matched subcommand belongs to the app, which
  // must still be alive when it is inspected.
  auto app = cli::init_cli();
  std::ostringstream out, err;
  // `-p` takes more than one value, here "a.pod5" and "b". The named files need not exist for the
  // parse to succeed.
  auto status = cli::parse_args(*app, {"quorvel", "align", "-b", "x.bam", "-p", "a.pod5", "b", "-k", "k.txt", "-o", "o.parquet"},
                                out, err);
  EXPECT_FALSE(status.has_value()) << err.str();
  ASSERT_NE(cli::matched_subcommand(*app), nullptr);
  EXPECT_EQ(cli::matched_subcommand(*app)->get_name(), "align");
}

TEST(GuardFatal, InternalErrorsEndWithStatus101OnStandardError) {
  std::ostringstream err;
  EXPECT_EQ(cli::guard_fatal([] { return 0; }, err), 0);
  EXPECT_EQ(cli::guard_fatal([] { return 1; }, err), 1);
  // Has to come before the failing call, which writes to the same stream. Ordinary results, 1
  // included, pass through without a message.
  EXPECT_TRUE(err.str().empty());
  // The return type is spelled out because the body has no return statement, from which the
  // compiler would deduce void.
  const int status = cli::guard_fatal(
      []() -> int { helper::errors::unreachable("CLI restricts output formats to Parquet and TSV"); }, err);
  EXPECT_EQ(status, 101);
  EXPECT_NE(err.str().find("internal error: entered unreachable code: CLI restricts output formats to Parquet and TSV"),
            std::string::npos);
  EXPECT_NE(err.str().find("cli_test.cpp:"), std::string::npos);  // where it was raised
  EXPECT_NE(err.str().find("'main'"), std::string::npos);
}

// The executable itself: exit statuses seen by the shell.
int run_executable(const std::string& args, std::string& out) {
  // The shell splits `args` at spaces, so an argument that contains one would need quotes.
  // Standard error is discarded, which leaves `out` with standard output alone.
  const std::string command = std::string(QUORVEL_EXECUTABLE) + " " + args + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::array<char, 256> buf{};
  out.clear();
  while (std::fgets(buf.data(), buf.size(), pipe) != nullptr) out += buf.data();
  const int status = pclose(pipe);
  // `pclose` returns a wait status, not an exit code, so it has to be decoded; -1 stands for an
  // end by signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Executable, ExitStatuses) {
  std::string out;
  EXPECT_EQ(run_executable("", out), 2);
  EXPECT_TRUE(out.empty());  // help goes to standard error
  EXPECT_EQ(run_executable("-V", out), 0);
  EXPECT_EQ(out, "quorvel 0.3.1\n");
  EXPECT_EQ(run_executable("unknown-command", out), 2);
  EXPECT_EQ(run_executable("help align", out), 0);
  EXPECT_NE(out.find("Perform signal-to-sequence alignment"), std::string::npos);
  EXPECT_EQ(run_executable("align --threads -1", out), 2);
}

// The executable with `args`, its standard output (or error) a pipe whose reader has gone: its
// exit status, -1 when it did not exit normally.
int run_into_a_pipe_without_reader(const std::vector<std::string>& args, int into) {
  int fds[2];
  // Close-on-exec keeps the original descriptors out of the executable. The copies that `dup2`
  // makes do not inherit the flag and stay open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  ::close(fds[0]);
  std::vector<std::string> argv{QUORVEL_EXECUTABLE};
  argv.insert(argv.end(), args.begin(), args.end());
  // The pointers lead into the strings of `argv`, which must not change from here on. They are
  // built before the fork because the child should not allocate memory.
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // An ignored signal stays ignored across exec, so a SIGPIPE ignored by the test runner would
    // turn the expected end into a plain write error.
    quorvel_testing::restore_default_signals();
    // The stream that is not under test goes here, so that only writes to the broken pipe can
    // raise the signal.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(into == STDOUT_FILENO ? fds[1] : null, STDOUT_FILENO);
    ::dup2(into == STDERR_FILENO ? fds[1] : null, STDERR_FILENO);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  // A failed fork is noticed only here, after the write end has been closed, so no descriptor is
  // leaked.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A write that raises SIGPIPE ends the process with 141, also where the run is no more than a
// help or version text: each of several runs, for the run's end does not race the signal.
TEST(Executable, AReaderThatHasGoneEndsTheRunWithStatus141) {
  struct Case {
    std::vector<std::string> args;
    int into;
  };
  const std::vector<Case> cases = {
      {{"--version"}, STDOUT_FILENO},
      {{"--help"}, STDOUT_FILENO},
      {{"align", "--help"}, STDOUT_FILENO},
      {{}, STDERR_FILENO},  // the help for a missing command, with status 2 otherwise
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.args.empty() ? std::string("(none)") : c.args[0]) + " into " + std::to_string(c.into));
    // Repeated because a race between the run's normal end and the signal would show only now and
    // then. SIGPIPE is 13 on Linux, which gives 128 + 13 = 141.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(run_into_a_pipe_without_reader(c.args, c.into), 128 + SIGPIPE);
  }
}

}  // namespace
