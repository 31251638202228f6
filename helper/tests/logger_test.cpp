/*
 * Checks the logger by setting it up on a file in a temporary directory, logging through the
 * macros and reading the file back. The installed logger is shared by the whole process and a
 * second set-up is refused while it is there, so the fixture uninstalls it around each test. The
 * tests read the file while the logger is still installed, so they need each line to have reached
 * the file when its macro returns. The last two tests cover the level names and the shortened
 * printing of vectors, and need no logger.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "helper/errors.hpp"
#include "helper/logger.hpp"

namespace fs = std::filesystem;
namespace lg = helper::logger;

namespace {

// Returns the lines without their newlines. A file that cannot be opened gives an empty vector, so
// callers check the count before indexing.
std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears a logger left by anything that ran earlier in this process; with one still installed,
    // the test's own set-up would fail.
    lg::detail::uninstall_for_tests();
    std::string pattern = (fs::temp_directory_path() / "quorvel-log-XXXXXX").string();
    // mkdtemp replaces the X characters in place, hence the writable buffer; the string holds the
    // real directory name only after the call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    lg::detail::uninstall_for_tests();
    // The error code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_F(LoggerTest, LinePatternLevelNamesAndThreadNames) {
  const fs::path path = root_ / "a" / "b" / "log.txt";  // parents are created
  ASSERT_TRUE(lg::setup_logger(path, lg::LevelFilter::Trace, {}, false).has_value());
  QLOG_ERROR("e {}", 1);
  QLOG_WARN("w");
  QLOG_DEBUG("d");
  QLOG_TRACE("t");
  // The name belongs to the thread that sets it: the lines logged by the test's own thread still
  // say main. Joining before the file is read makes the worker's line present, and last.
  std::thread([] {
    lg::set_thread_name("worker3");
    QLOG_INFO("from a worker");
  }).join();
  const auto lines = read_lines(path);
  // Two lines come from the set-up itself, four from this thread and one from the worker.
  ASSERT_EQ(lines.size(), 7U);
  const std::regex pattern(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\t(ERROR|WARN|INFO|DEBUG|TRACE)\t[^\t]+\t.*)");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, pattern)) << line;
  EXPECT_NE(lines[0].find("\tINFO\tmain\tLogger initialized. Writing to file: '" + path.string() +
                          "'. Logging level(s):"),
            std::string::npos);
  EXPECT_TRUE(lines[1].ends_with("\tINFO\tmain\tLogging level root: TRACE, Module logging levels: "));
  EXPECT_TRUE(lines[2].ends_with("\tERROR\tmain\te 1"));
  EXPECT_TRUE(lines[3].ends_with("\tWARN\tmain\tw"));
  EXPECT_TRUE(lines[4].ends_with("\tDEBUG\tmain\td"));
  EXPECT_TRUE(lines[5].ends_with("\tTRACE\tmain\tt"));
  EXPECT_TRUE(lines[6].ends_with("\tINFO\tworker3\tfrom a worker"));
}

TEST_F(LoggerTest, LevelFilteringSkipsArgumentEvaluation) {
  const fs::path path = root_ / "log.txt";
  ASSERT_TRUE(lg::setup_logger(path, lg::LevelFilter::Warn, {}, false).has_value());
  int evaluated = 0;
  auto count = [&evaluated] { return ++evaluated; };
  // The counter shows whether the macro evaluated its arguments: a call below the level must leave
  // it at 0, so the first call that is kept prints 1. Arguments with side effects are thus not run
  // when their level is off.
  QLOG_DEBUG("{}", count());
  QLOG_INFO("{}", count());
  EXPECT_EQ(evaluated, 0);
  EXPECT_FALSE(QLOG_ENABLED(Info));
  EXPECT_TRUE(QLOG_ENABLED(Warn));
  QLOG_WARN("kept {}", count());
  EXPECT_EQ(evaluated, 1);
  const auto lines = read_lines(path);  // the two set-up lines are at info level: not written
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_TRUE(lines[0].ends_with("\tWARN\tmain\tkept 1"));
}

TEST_F(LoggerTest, AppendsAcrossRunsAndRefusesASecondSetUp) {
  const fs::path path = root_ / "log.txt";
  // The error level keeps the info lines of each set-up out of the file, so only the two messages
  // logged here are counted.
  ASSERT_TRUE(lg::setup_logger(path, lg::LevelFilter::Error, {}, false).has_value());
  QLOG_ERROR("first run");
  auto again = lg::setup_logger(path, lg::LevelFilter::Error, {}, false);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), lg::LoggerError::Kind::Log);
  EXPECT_TRUE(again.error().message().starts_with("Log error: "));
  // Uninstalling stands in for the end of the first run; the next set-up must append to the file,
  // not truncate it.
  lg::detail::uninstall_for_tests();
  ASSERT_TRUE(lg::setup_logger(path, lg::LevelFilter::Error, {}, false).has_value());
  QLOG_ERROR("second run");
  const auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_TRUE(lines[0].ends_with("first run"));
  EXPECT_TRUE(lines[1].ends_with("second run"));
}

TEST_F(LoggerTest, EnvironmentReferencesInThePath) {
  setenv("QUORVEL_LOG_TEST_DIR", root_.c_str(), 1);
  ASSERT_TRUE(lg::setup_logger("$ENV{QUORVEL_LOG_TEST_DIR}/sub/x.log", lg::LevelFilter::Info, {}, false).has_value());
  const auto lines = read_lines(root_ / "sub" / "x.log");
  ASSERT_EQ(lines.size(), 2U);
  // The reference is expanded to open the file, but the set-up line reports the path as the caller
  // wrote it.
  EXPECT_NE(lines[0].find("Writing to file: '$ENV{QUORVEL_LOG_TEST_DIR}/sub/x.log'"), std::string::npos);
  unsetenv("QUORVEL_LOG_TEST_DIR");
}

TEST_F(LoggerTest, UnsetEnvironmentReferenceStaysAsWritten) {
  // Removes any value inherited from the environment, which would otherwise be expanded. The
  // reference then becomes a directory with that literal name.
  unsetenv("QUORVEL_LOG_TEST_UNSET");
  const fs::path path = root_ / "$ENV{QUORVEL_LOG_TEST_UNSET}" / "x.log";
  ASSERT_TRUE(lg::setup_logger(path, lg::LevelFilter::Info, {}, false).has_value());
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(LoggerTest, ParentThatIsAFileFailsWithIo) {
  // A regular file stands where a directory is needed, so the log's parent cannot be created.
  std::ofstream(root_ / "plain") << "x";
  auto r = lg::setup_logger(root_ / "plain" / "log.txt", lg::LevelFilter::Info, {}, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), lg::LoggerError::Kind::Io);
  EXPECT_TRUE(r.error().message().starts_with("IO error: "));
  // Nothing was installed: a later set-up works.
  EXPECT_TRUE(lg::setup_logger(root_ / "log.txt", lg::LevelFilter::Info, {}, false).has_value());
}

TEST_F(LoggerTest, ModuleLevelsAndDetailedPattern) {
  const fs::path path = root_ / "log.txt";
  // Were the trace level of "helper" applied to the set-up lines, they would be written too and
  // the file would hold three lines. The debug line passes through the "quorvel" entry, although
  // the root level is error.
  ASSERT_TRUE(lg::setup_logger(path, lg::LevelFilter::Error,
                               {{"helper", lg::LevelFilter::Trace},
                                {"helper::logger", lg::LevelFilter::Error},
                                {"quorvel", lg::LevelFilter::Debug}},
                               true)
                  .has_value());
  QLOG_DEBUG("module line");  // this file's target is the default "quorvel"
  const auto lines = read_lines(path);
  // The set-up lines' target "helper::logger" takes the more specific error level.
  ASSERT_EQ(lines.size(), 1U);
  // The detailed pattern puts the target and a number between the level and the thread name.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(.*\tDEBUG\tquorvel:\d+\tmain\tmodule line)"))) << lines[0];
}

TEST(LevelFromText, OptionValuesNameTheirFiltersAndOthersAreFatal) {
  const std::vector<std::pair<std::string, lg::LevelFilter>> cases = {
      {"off", lg::LevelFilter::Off},   {"error", lg::LevelFilter::Error}, {"warn", lg::LevelFilter::Warn},
      {"info", lg::LevelFilter::Info}, {"debug", lg::LevelFilter::Debug}, {"trace", lg::LevelFilter::Trace},
  };
  for (const auto& [text, level] : cases) EXPECT_EQ(lg::level_from_text(text), level) << text;
  // The match is exact: upper case, a longer word, a leading space and the empty text are each
  // refused, with no fallback level.
  for (const std::string text : {"", "INFO", "warning", " info"}) {
    EXPECT_THROW((void)lg::level_from_text(text), helper::errors::FatalError) << text;
  }
}

TEST(LogVectorSample, SplitsOnlyAboveTwiceN) {
  // With n = 10 the limit is 20 elements: 20 are printed whole, while 21 are cut to the first and
  // last ten, dropping only the value 10.
  std::vector<std::uint64_t> twenty(20);
  for (std::uint64_t i = 0; i < 20; ++i) twenty[i] = i;
  EXPECT_EQ(lg::get_log_vector_sample(twenty, 10),
            "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19]");
  auto twenty_one = twenty;
  twenty_one.push_back(20);
  EXPECT_EQ(lg::get_log_vector_sample(twenty_one, 10),
            "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9] ... [11, 12, 13, 14, 15, 16, 17, 18, 19, 20]");
  EXPECT_EQ(lg::get_log_vector_sample(std::vector<float>{1.0F, 2.5F, 3.0F}, 1), "[1.0] ... [3.0]");
  // With n = 0, two elements exceed the limit of 0 and split into two empty halves, while an empty
  // vector does not exceed it and prints as one list.
  EXPECT_EQ(lg::get_log_vector_sample(std::vector<int>{1, 2}, 0), "[] ... []");
  EXPECT_EQ(lg::get_log_vector_sample(std::vector<int>{}, 0), "[]");
  // The largest n must still print everything, so computing 2 * n must not wrap to a small limit.
  EXPECT_EQ(lg::get_log_vector_sample(std::vector<std::string>{"AC", "GT", "TT"}, UINT64_MAX),
            "[\"AC\", \"GT\", \"TT\"]");
}

}  // namespace
