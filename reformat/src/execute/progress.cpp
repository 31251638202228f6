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
  if (messages_ % 100 == 0) {
    spinner_.set_message(run_common::counts_message(success_, filtered_, fail_));
    spinner_.inc(100);
  }
}

void ProgressCounter::count_unread(std::uint64_t rows) {
  fail_ += rows;
  messages_ += rows;
}

void ProgressCounter::count_lost(std::uint64_t records) {
  const std::uint64_t moved = std::min(records, success_);
  success_ -= moved;
  fail_ += moved;
}

void ProgressCounter::finish() {
  spinner_.set_position(messages_);
  spinner_.finish_with_message(run_common::final_counts_message(success_, filtered_, fail_));
}

}  // namespace reformat::execute::progress
