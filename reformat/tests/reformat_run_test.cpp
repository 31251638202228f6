// The pieces of the reformat runs that can be checked without a whole run: the outcome
// counting of the multi-threaded progress thread and the run error texts.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "execute/progress.hpp"
#include "helper/spinner.hpp"
#include "reformat/execute/execute.hpp"

namespace {

using reformat::execute::progress::ProgressCounter;
using reformat::execute::progress::ProgressType;

TEST(ProgressCounter, ShowsCountsEveryHundredOutcomesAndTheExactTotalAtTheEnd) {
  std::vector<std::string> frames;
  // The draw callback stores lines through a reference to frames, so frames is declared before the
  // spinner and outlives it. The template puts the position in front of the message, and the frame
  // checks further down rely on that order.
  helper::spinner::Spinner spinner(
      helper::spinner::SpinnerStyle::default_spinner().with_template("{pos} | {msg}"),
      [&](std::string_view line, bool) { frames.emplace_back(line); });
  ProgressCounter counter(spinner);

  // One cycle holds 3 successes, 1 filtered and 1 failure, so 100 outcomes give 60, 20 and 20, and
  // 250 give 150, 50 and 50.
  const ProgressType cycle[] = {ProgressType::Success, ProgressType::Success, ProgressType::Filtered,
                                ProgressType::Fail, ProgressType::Success};
  for (int i = 0; i < 250; ++i) {
    counter.record(cycle[i % 5]);
    // At i == 98 there are 99 outcomes, one short of the first refresh, so the spinner still has
    // its starting state. The next record makes it 100 and updates position and message.
    if (i == 98) {
      EXPECT_EQ(spinner.position(), 0u);
      EXPECT_EQ(spinner.message(), "");
    }
    if (i == 99) {
      EXPECT_EQ(spinner.position(), 100u);
      EXPECT_EQ(spinner.message(), "60 Success | 20 Filtered | 20 Fail");
    }
  }
  // The last 50 outcomes are already in the counters but not on the spinner, which keeps the state
  // of the refresh at 200 until finish() brings it to 250.
  EXPECT_EQ(spinner.position(), 200u);
  EXPECT_EQ(spinner.message(), "120 Success | 40 Filtered | 40 Fail");
  EXPECT_EQ(counter.success(), 150u);
  EXPECT_EQ(counter.filtered(), 50u);
  EXPECT_EQ(counter.fail(), 50u);

  counter.finish();
  EXPECT_TRUE(spinner.is_finished());
  EXPECT_EQ(spinner.position(), 250u);
  ASSERT_FALSE(frames.empty());
  // Colours depend on the terminal; the counts are there either way.
  const std::string& last = frames.back();
  EXPECT_EQ(last.rfind("250 | ", 0), 0u) << last;
  for (const char* part : {"150 Success", "50 Filtered", "50 Fail"}) {
    EXPECT_NE(last.find(part), std::string::npos) << last;
  }
  // Every frame's position is the number of outcomes its counts add up to.
  const std::regex counted(R"(^(\d+) \| .*?(\d+) Success.*?(\d+) Filtered.*?(\d+) Fail)");
  // A draw between the update of the position and that of the message would pair a new position
  // with old counts and fail here. The lazy gaps in the pattern let colour codes stand between the
  // numbers.
  for (const auto& frame : frames) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(frame, m, counted)) << frame;
    EXPECT_EQ(std::stoull(m[1]), std::stoull(m[2]) + std::stoull(m[3]) + std::stoull(m[4])) << frame;
  }
}

// count_lost() moves outcomes from success to failure and leaves their sum alone, so 5 successes
// and 1 filtered still make a final position of 6.
TEST(ProgressCounter, RecordsThatNeverReachedTheOutputCountAsFailures) {
  helper::spinner::Spinner spinner(helper::spinner::SpinnerStyle::default_spinner(), [](std::string_view, bool) {});
  ProgressCounter counter(spinner);
  for (int i = 0; i < 5; ++i) counter.record(ProgressType::Success);
  counter.record(ProgressType::Filtered);
  counter.count_lost(3);
  EXPECT_EQ(counter.success(), 2u);
  EXPECT_EQ(counter.fail(), 3u);
  // Only 2 successes are left, so 2 are moved and the failures go from 3 to 5, not to 13.
  counter.count_lost(10);  // never more than were counted as successes
  EXPECT_EQ(counter.success(), 0u);
  EXPECT_EQ(counter.fail(), 5u);
  EXPECT_EQ(counter.filtered(), 1u);
  counter.finish();
  EXPECT_EQ(spinner.position(), 6u);
}

TEST(ReformatError, Texts) {
  using reformat::error::ReformatError;
  // Inner offers nothing but its text and message(), which is enough for wrap(); the kind supplies
  // the prefix in front of that text.
  struct Inner {
    std::string text;
    std::string message() const { return text; }
  };
  using Kind = ReformatError::Kind;
  const std::vector<std::pair<ReformatError, std::string>> cases{
      {ReformatError::wrap(Kind::Logger, Inner{"x"}), "Logger error: x"},
      {ReformatError::wrap(Kind::Pod5Dataset, Inner{"x"}), "Pod5 dataset error: x"},
      {ReformatError::wrap(Kind::RowIterator, Inner{"Not a single chunk found"}),
       "Row iterator error: Not a single chunk found"},
      {ReformatError::wrap(Kind::RawRowIterator, Inner{"x"}), "Raw row iterator error: x"},
      {ReformatError::wrap(Kind::Filter, Inner{"x"}), "Filter error: x"},
      {ReformatError::unequal_filter_lengths(), "Exploded output format is not available with filters of unequal size"},
      {ReformatError::wrap(Kind::Output, Inner{"x"}), "Output error: x"},
      {ReformatError::io("Resource temporarily unavailable (os error 11)"),
       "IO error: Resource temporarily unavailable (os error 11)"},
      {ReformatError::thread_join("writer"), "Failed to join 'writer' thread"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

}  // namespace
