#pragma once
// Checks of sequence-to-signal maps shared by the tests on real reads.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "alignment/core/alignment/aligned_read.hpp"
#include "alignment/core/loader/bam.hpp"
#include "pod5_reader_api/read.hpp"

namespace alignment_testing {

// A map holds one entry more than its sequence, never decreases and stays inside the signal.
inline void expect_valid_map(const std::vector<std::uint64_t>& map, std::size_t bases, std::uint64_t signal_len) {
  ASSERT_EQ(map.size(), bases + 1);
  for (std::size_t i = 1; i < map.size(); ++i) ASSERT_LE(map[i - 1], map[i]) << "at " << i;
  EXPECT_LE(map.back(), signal_len);
}

// Aligns the query and the reference map of a real read and checks both as expect_valid_map
// does, against the trimmed signal (which must be the whole decoded signal). Nothing, with the
// failure recorded, when the read or a map cannot be made.
inline std::optional<alignment::core::alignment::AlignedRead> aligned_with_valid_maps(
    pod5::Pod5Read& read, const alignment::core::loader::BamRead& bam_read, bool rna) {
  auto aligned = alignment::core::alignment::AlignedRead::create(read, bam_read, rna);
  if (!aligned) {
    ADD_FAILURE() << aligned.error().message();
    return std::nullopt;
  }
  if (auto query = aligned->align_query_to_signal(); !query) {
    ADD_FAILURE() << "query map: " << query.error().message();
    return std::nullopt;
  }
  if (auto reference = aligned->align_reference_to_signal(); !reference) {
    ADD_FAILURE() << "reference map: " << reference.error().message();
    return std::nullopt;
  }
  const std::uint64_t len = aligned->trimmed_signal_len();
  if (read.signal->size() != len) {
    ADD_FAILURE() << "trimmed signal of " << len << " samples for " << read.signal->size() << " decoded";
    return std::nullopt;
  }
  expect_valid_map(*aligned->query_to_signal(), bam_read.query_sequence.size(), len);
  expect_valid_map(*aligned->ref_to_signal(), bam_read.reference_seq->size(), len);
  return std::move(*aligned);
}

}  // namespace alignment_testing
