// The reference-to-signal map: knots from the CIGAR operations and interpolation.
#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "alignment/core/alignment/aligned_read.hpp"
#include "alignment/core/alignment/reference_to_signal.hpp"
#include "alignment/core/loader/cigar.hpp"
#include "pod5_reader_api/uuid.hpp"

namespace {

using alignment::core::alignment::AlignedRead;
using alignment::core::alignment::helpers::calculate_knots;
using alignment::core::alignment::reference_to_signal::align_reference_to_signal;
using alignment::core::loader::BamRead;
using alignment::core::loader::CigarKind;
using alignment::core::loader::CigarOp;

// EXPECT_TRUE rather than ASSERT_TRUE, because a fatal assertion cannot be used in a function that
// returns a value. After a failed parse the test goes on with whatever ops then holds.
std::vector<CigarOp> cigar_of(const std::string& text) {
  std::vector<CigarOp> ops;
  EXPECT_TRUE(alignment::core::loader::parse_cigar(text, ops)) << text;
  return ops;
}

// n bases need n + 1 boundaries, the last being the end of the final base: steps(3, 2) gives 0, 2,
// 4, 6.
std::vector<std::uint64_t> steps(std::uint64_t n, std::uint64_t step) {
  std::vector<std::uint64_t> v(n + 1);
  for (std::uint64_t i = 0; i <= n; ++i) v[i] = i * step;
  return v;
}

TEST(CalculateKnots, PairsBlockEndsOnBothSides) {
  // The lists open with (0, 0) and close with the position just past the last match; in between,
  // an M block adds its first and last base. After 2S, 3M gives (2, 0) and (4, 2) as query and
  // reference; 1I then moves the query on to 6, so 2M gives (6, 3) and (7, 4).
  const auto k = calculate_knots(cigar_of("2S3M1I2M2D2M"));
  EXPECT_EQ(k.query, (std::vector<std::uint64_t>{0, 2, 4, 6, 7, 8, 9, 10}));
  EXPECT_EQ(k.reference, (std::vector<std::uint64_t>{0, 0, 2, 3, 4, 7, 8, 9}));
  // zero-length operations are skipped instead of wrapping q - 1 and r + n - 1 round
  const auto z = calculate_knots(cigar_of("0M2M0D0I1M"));
  EXPECT_EQ(z.query, (std::vector<std::uint64_t>{0, 0, 1, 2, 2, 3}));
  EXPECT_EQ(z.reference, (std::vector<std::uint64_t>{0, 0, 1, 2, 2, 3}));
}

struct Case {
  const char* cigar;
  std::vector<std::uint64_t> query_map;
  std::uint64_t ref_len;
  // Signal boundaries per reference base, so ref_len + 1 entries when the call succeeds.
  std::vector<std::uint64_t> expected;
  std::string error;
};

TEST(ReferenceToSignal, MapsAndErrors) {
  // In the first case the two deleted bases, 5 and 6, lie between the knots (7, 4) and (8, 7).
  // They get query positions 7 1/3 and 7 2/3, so signal 73.3 and 76.7, which are cut to 73 and 76.
  const std::vector<Case> cases = {
      {"2S3M1I2M2D2M", steps(10, 10), 9, {20, 30, 40, 60, 70, 73, 76, 80, 90, 100}, ""},
      {"5M", steps(5, 4), 5, steps(5, 4), ""},
      {"5M3S", steps(8, 4), 5, steps(5, 4), ""},
      {"5M2I1D", steps(7, 4), 5, steps(5, 4), ""},  // trailing ops after the last match are dropped
      {"1H2M1H", steps(2, 3), 2, steps(2, 3), ""},
      {"2M0D1M", steps(3, 2), 3, steps(3, 2), ""},
      {"10S", steps(10, 1), 0, {}, "No match ops found in Cigar"},
      {"", steps(1, 1), 0, {}, "No match ops found in Cigar"},
      {"5M100N5M", steps(10, 1), 10, {}, "Length of alignment (111 - 1) discordant with reference length (10)"},
      {"5M2D", steps(5, 1), 7, {}, "Length of alignment (6 - 1) discordant with reference length (7)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cigar);
    const auto ops = cigar_of(c.cigar);
    auto map = align_reference_to_signal(ops, c.query_map, c.ref_len);
    if (c.error.empty()) {
      ASSERT_TRUE(map) << map.error().message();
      EXPECT_EQ(*map, c.expected);
    } else {
      ASSERT_FALSE(map);
      EXPECT_EQ(map.error().message(), c.error);
    }
  }
}

TEST(ReferenceToSignal, HugeSkipsFailWithoutAllocatingTheMap) {
  std::vector<CigarOp> ops = {{CigarKind::M, 1}};
  // The skips span about 17 billion reference positions, and a map with an 8-byte entry for each
  // would take some 137 GB. The length therefore has to be compared with the reference length
  // before the map is built.
  for (int i = 0; i < 64; ++i) ops.push_back({CigarKind::N, (1ULL << 28) - 1});
  ops.push_back({CigarKind::M, 1});
  auto map = align_reference_to_signal(ops, steps(2, 1), 2);
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error().kind, alignment::error::alignment_errors::RefToSignalError::Kind::AlignmentLength);
}

TEST(AlignedRead, ReferenceMapNeedsAMappedReadAndAQueryMap) {
  pod5::Pod5Read p;
  p.read_id = *pod5::uuid::parse("00000000-0000-0000-0000-000000000001");
  p.signal = std::vector<std::int16_t>(20, 0);
  BamRead b;
  b.read_id = "00000000-0000-0000-0000-000000000001";
  b.stride = 5;
  // A true move starts a base and a move covers stride samples: four moves of 5 fill the 20
  // samples, and three of them are true for the three bases.
  b.moves = {true, true, false, true};
  b.query_sequence = "ACG";
  b.query_length = 3;

  {
    auto p1 = p;
    auto read = AlignedRead::create(p1, b, false);
    ASSERT_TRUE(read);
    auto r = read->align_reference_to_signal();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Read is unmapped");
  }
  b.mapped = true;
  {
    // A new AlignedRead is made in each block, so a map stored in an earlier one cannot hide a
    // missing step.
    auto p1 = p;
    auto read = AlignedRead::create(p1, b, false);
    ASSERT_TRUE(read);
    auto r = read->align_reference_to_signal();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "No query to signal alignment found.");
    // The query map must be built before the reference map, which is interpolated from it; being
    // mapped is not enough.
    ASSERT_TRUE(read->align_query_to_signal());
    auto r2 = read->align_reference_to_signal();
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().message(), "Failed to get BAM data: Read not mapped - unable to retrieve reference_len");
  }
  b.reference_len = 4;
  b.cigar = cigar_of("1M1D2M");
  {
    auto p1 = p;
    auto read = AlignedRead::create(p1, b, false);
    ASSERT_TRUE(read);
    ASSERT_TRUE(read->align_query_to_signal());
    EXPECT_EQ(*read->query_to_signal(), (std::vector<std::uint64_t>{0, 5, 15, 20}));
    ASSERT_TRUE(read->align_reference_to_signal());
    // Base 1 is deleted and lies halfway between query 0 (signal 0) and query 1 (signal 5), so 2.5
    // is cut to 2. The other bases take their boundaries straight from the query map.
    EXPECT_EQ(*read->ref_to_signal(), (std::vector<std::uint64_t>{0, 2, 5, 15, 20}));
  }
  // The CIGAR still spans 4 bases, so the lengths now disagree and no map may be stored.
  b.reference_len = 5;
  {
    auto p1 = p;
    auto read = AlignedRead::create(p1, b, false);
    ASSERT_TRUE(read->align_query_to_signal());
    auto r = read->align_reference_to_signal();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Reference to signal alignment failed: Length of alignment (5 - 1) discordant with reference length (5)");
    EXPECT_FALSE(read->ref_to_signal());
  }
}

}  // namespace
