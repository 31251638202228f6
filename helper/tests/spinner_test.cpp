/*
 * Checks the text spinner through the lines it draws: the tests pass it a sink that records
 * frames, then compare their text, count and final flags. Rendering and time formatting are also
 * called directly with fixed arguments, so those checks need no clock. Where a steady tick runs,
 * frames may arrive from another thread, so the recorder is read under its mutex. In each test the
 * recorder is declared before the spinner that draws into it, so it is destroyed after it.
 */
#include "helper/spinner.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "quorvel_testing/thread_limit.hpp"

using helper::spinner::braille_ticks;
using helper::spinner::Spinner;
using helper::spinner::SpinnerStyle;

namespace {

// Recorder behind the sink. `lines` and `finals` grow together under one lock, so index i in both
// describes the same frame. The mutex is not recursive: a test that held it while making the
// spinner draw would deadlock.
struct Frames {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<bool> finals;
  Spinner::DrawSink sink() {
    // Captures `this`, so the recorder must stay in place and outlive the spinner holding the
    // sink.
    return [this](std::string_view line, bool final_frame) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
      finals.push_back(final_frame);
    };
  }
};

SpinnerStyle processing_style() {
  return SpinnerStyle::default_spinner()
      .with_template("{spinner} [{elapsed_precise}] Processed {pos} reads | {msg}")
      .with_tick_strings(braille_ticks());
}

}  // namespace

TEST(Spinner, ElapsedPreciseFormatsHoursMinutesSeconds) {
  using namespace std::chrono;
  const std::vector<std::pair<steady_clock::duration, std::string>> cases = {
      {seconds(0), "00:00:00"},
      {milliseconds(59999), "00:00:59"},
      {seconds(61), "00:01:01"},
      {hours(26) + minutes(3) + seconds(4), "26:03:04"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(helper::spinner::format_elapsed_precise(d), text);
}

TEST(Spinner, RenderFillsEveryPlaceholderAndLeavesBracesInMessagesAlone) {
  const auto style = processing_style();
  EXPECT_EQ(style.render(0, false, std::chrono::seconds(5), 42, "3 ✓ | 1 ✗"),
            "⠋ [00:00:05] Processed 42 reads | 3 ✓ | 1 ✗");
  // Ticks cycle over the first nine strings; the tenth marks a finished spinner.
  EXPECT_EQ(style.render(9, false, {}, 0, "").substr(0, 3), "⠋");
  // Tick 8 is the last of the cycle, and tick 9 wraps to 9 % 9 = 0. Each braille glyph takes three
  // bytes in UTF-8, hence substr(0, 3).
  EXPECT_EQ(style.render(8, false, {}, 0, "").substr(0, 3), "⠇");
  EXPECT_EQ(style.render(3, true, {}, 0, "").substr(0, 3), "⠏");
  // Placeholders are filled from the template alone; expanding the finished text again would turn
  // the message's {pos} into 0.
  EXPECT_EQ(style.render(0, false, {}, 0, "{pos} {msg}"), "⠋ [00:00:00] Processed 0 reads | {pos} {msg}");
}

TEST(Spinner, AdvancesOnChangesAndFinishesWithFinalGlyph) {
  Frames frames;
  {
    Spinner spinner(SpinnerStyle::default_spinner()
                        .with_template("{spinner} {msg}")
                        .with_tick_strings(braille_ticks()),
                    frames.sink());
    spinner.set_message("Loading the BAM file...");
    spinner.set_message("Indexing the POD5 data...");
    spinner.inc(1);
    spinner.set_position(100);
    EXPECT_EQ(spinner.position(), 100u);
    spinner.finish_with_message("Finished.");
    EXPECT_TRUE(spinner.is_finished());
    spinner.set_message("ignored after finish");
    spinner.finish_with_message("ignored too");
  }
  // Two messages, inc, set_position and the finish give five frames; the two calls after the
  // finish add none.
  ASSERT_EQ(frames.lines.size(), 5u);
  // The tick advances before the frame is drawn, so the first frame shows the second glyph.
  EXPECT_EQ(frames.lines[0], "⠙ Loading the BAM file...");
  EXPECT_EQ(frames.lines[1], "⠹ Indexing the POD5 data...");
  EXPECT_EQ(frames.lines.back(), "⠏ Finished.");
  EXPECT_EQ(frames.finals, (std::vector<bool>{false, false, false, false, true}));
}

TEST(Spinner, StyleChangeBeforeFinishUsesTheNewTicksAndTemplate) {
  Frames frames;
  Spinner spinner(processing_style(), frames.sink());
  spinner.inc(10);
  spinner.set_style(SpinnerStyle::default_spinner().with_template("{spinner} [{elapsed_precise}] {msg}"));
  spinner.finish_with_message("Finished. Processed 10 reads");
  ASSERT_FALSE(frames.lines.empty());
  // The default style's final tick is a blank, which with the template's own space makes two
  // leading spaces.
  EXPECT_EQ(frames.lines.back(), "  [00:00:00] Finished. Processed 10 reads");
}

TEST(Spinner, SteadyTickRedrawsUntilFinished) {
  Frames frames;
  Spinner spinner(processing_style(), frames.sink());
  spinner.enable_steady_tick(std::chrono::milliseconds(1));
  for (;;) {
    {
      // Held only for the size check, so that the ticking thread can record its next frame.
      std::lock_guard lock(frames.mutex);
      if (frames.lines.size() >= 3) break;
    }
    std::this_thread::yield();
  }
  spinner.finish_with_message("done");
  std::size_t count = 0;
  {
    std::lock_guard lock(frames.mutex);
    count = frames.lines.size();
    EXPECT_TRUE(frames.finals.back());
  }
  // Ten tick periods, time enough for a ticker that outlived the finish to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::lock_guard lock(frames.mutex);
  EXPECT_EQ(frames.lines.size(), count) << "no frame may follow the finished line";
}

TEST(Spinner, PositionAndMessageSetTogetherShowInTheSameFrames) {
  // Each message names its position; a frame drawn between the two halves of an update, by
  // the change itself or by the steady tick, would show them apart.
  Frames frames;
  {
    Spinner spinner(SpinnerStyle::default_spinner().with_template("{pos} {msg}"), frames.sink());
    spinner.set_progress(1, "1");
    {
      std::lock_guard lock(frames.mutex);
      EXPECT_EQ(frames.lines, std::vector<std::string>{"1 1"}) << "one change, one frame";
    }
    // Updates go on until the steady tick has drawn 100 frames of its own among theirs.
    spinner.enable_steady_tick(std::chrono::milliseconds(1));
    for (std::uint64_t i = 2;; ++i) {
      spinner.set_progress(i, std::to_string(i));
      {
        std::lock_guard lock(frames.mutex);
        // Updates 1 to i have drawn one frame each, so the surplus is the ticker's: at i = 50 the
        // loop needs 150 frames.
        if (frames.lines.size() >= i + 100) break;
      }
      std::this_thread::yield();
    }
    spinner.finish_with_progress(1'000'000, "1000000");
    EXPECT_EQ(spinner.position(), 1'000'000u);
  }
  std::lock_guard lock(frames.mutex);
  for (const auto& line : frames.lines) {
    const auto space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    EXPECT_EQ(line.substr(0, space), line.substr(space + 1)) << "position and message drawn apart";
  }
  EXPECT_EQ(frames.lines.back(), "1000000 1000000");
  EXPECT_TRUE(frames.finals.back());
}

TEST(Spinner, PrintlnWritesOneLineToStandardErrorWithoutDrawing) {
  Frames frames;
  Spinner spinner(processing_style(), frames.sink());
  spinner.set_message("working");
  testing::internal::CaptureStderr();
  spinner.println("Warning: something");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: something\n");
  std::lock_guard lock(frames.mutex);
  // The one frame comes from set_message; println adds none.
  EXPECT_EQ(frames.lines.size(), 1U);
}

TEST(Spinner, WithoutAThreadToTickItAdvancesOnChanges) {
  // The ban on thread starts is confined to a child process, so later tests can still start
  // theirs.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // 77 tells the parent to skip, apart from 0 for success and 1 for wrong frames.
    if (!quorvel_testing::forbid_thread_starts()) ::_exit(77);
    Frames frames;
    {
      Spinner spinner(processing_style(), frames.sink());
      spinner.enable_steady_tick(std::chrono::milliseconds(1));
      spinner.set_message("drawn on change");
      spinner.finish_with_message("done");
    }
    const bool drawn = frames.lines.size() == 2 && frames.lines[0].ends_with("drawn on change") &&
                       frames.lines[1].ends_with("done") && frames.finals[1];
    ::_exit(drawn ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // An uncaught exception from a failed thread start would abort the child by a signal, and this
  // check would catch it.
  ASSERT_TRUE(WIFEXITED(status)) << "the spinner ended the process";
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "thread starts cannot be forbidden here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
