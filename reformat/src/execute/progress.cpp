/*
 * Keeps success, filtered and fail tallies that add up to the message total, and shows them on a
 * spinner.
 */
#include "execute/progress.hpp"

#include <algorithm>

#include "execute/run_common.hpp"

namespace reformat::execute::progress {

void ProgressCounter::record(ProgressType outcome) {
  switch (outcome) {
    case ProgressType::Success:
      ++success_;
      break;
    case ProgressType::Filtered:
      ++filtered_;
      break;
    case ProgressType::Fail:
      ++fail_;
      break;
  }
  ++messages_;
  if (messages_ % 100 == 0) spinner_.set_progress(messages_, run_common::counts_message(success_, filtered_, fail_));
}

// Leaves the spinner alone: going from 199 to 202 skips the update at 200, and the next one comes
// at 300.
void ProgressCounter::count_unread(std::uint64_t rows) {
  fail_ += rows;
  messages_ += rows;
}

void ProgressCounter::count_lost(std::uint64_t records) {
  // Five lost records with three successes move only three, so the unsigned tally cannot wrap.
  const std::uint64_t moved = std::min(records, success_);
  success_ -= moved;
  fail_ += moved;
}

void ProgressCounter::finish() {
  spinner_.finish_with_progress(messages_, run_common::final_counts_message(success_, filtered_, fail_));
}

}  // namespace reformat::execute::progress
