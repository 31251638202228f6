#pragma once
// Outcome counting on the processing spinner of the multi-threaded reformat run.
#include <cstdint>

#include "helper/spinner.hpp"

namespace reformat::execute::progress {

// The outcome of one row or one matched region.
enum class ProgressType : std::uint8_t { Success = 0, Filtered = 1, Fail = 2 };

// Counts outcomes; after every 100th outcome the spinner advances by 100 and shows the counts
// in the same frame, and it shows the exact total when finished.
class ProgressCounter {
 public:
  explicit ProgressCounter(helper::spinner::Spinner& spinner) : spinner_(spinner) {}

  void record(ProgressType outcome);
  // Counts `rows` failures at once: rows of the input that could not be read.
  void count_unread(std::uint64_t rows);
  // Counts `records` outcomes recorded as successes as failures instead: their records did not
  // reach the output. The position stays.
  void count_lost(std::uint64_t records);
  // Sets the position to the number of outcomes and finishes the spinner with the
  // coloured counts.
  void finish();

  std::uint64_t success() const { return success_; }
  std::uint64_t filtered() const { return filtered_; }
  std::uint64_t fail() const { return fail_; }
  std::uint64_t messages() const { return messages_; }

 private:
  helper::spinner::Spinner& spinner_;
  std::uint64_t success_ = 0;
  std::uint64_t filtered_ = 0;
  std::uint64_t fail_ = 0;
  std::uint64_t messages_ = 0;
};

}  // namespace reformat::execute::progress
