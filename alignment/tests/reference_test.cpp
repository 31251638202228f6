// Rebuilding reference bases from a read, its CIGAR operations and its MD tag.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "alignment/core/loader/cigar.hpp"
#include "alignment/core/loader/ref_seq_reconstruction.hpp"

namespace {

using alignment::core::loader::CigarKind;
using alignment::core::loader::CigarOp;
using alignment::core::loader::parse_cigar;
using alignment::core::loader::ref_seq_reconstruction::build_reference_sequence;

std::vector<CigarOp> cigar_of(const std::string& text) {
  std::vector<CigarOp> ops;
  EXPECT_TRUE(parse_cigar(text, ops)) << text;
  return ops;
}

struct Case {
  const char* query;
  const char* cigar;
  const char* md;
  const char* expected;  // the rebuilt reference, or the error message
  bool ok;
};

TEST(BuildReferenceSequence, RebuildsOrFailsAsExpected) {
  const std::vector<Case> cases = {
      {"ACGTACGTAC", "10M", "10", "ACGTACGTAC", true},
      {"ACGTACGTAC", "10M", "4G5", "ACGTgCGTAC", true},
      {"ACGTAC", "3M2D3M", "3^TT3", "ACGTTTAC", true},
      {"ACGTAC", "2S4M", "4", "GTAC", true},
      {"ACGTAC", "3M100N3M", "6", "ACGTAC", true},
      {"ACGTAC", "3M1D3M", "6", "ACG-TAC", true},
      {"ACGTAC", "1H3=1I2X", "0A0C0G0T0A", "acgta", true},
      // the MD text may end inside a deletion run, and a run ends at a digit
      {"ACGT", "2M2D", "2^GA", "ACGA", true},
      {"ACGT", "2M1D2M", "2^C0A1", "ACCaT", true},
      // a trailing number has no effect, a number beyond the reference is clamped
      {"ACG", "3M", "1000", "ACG", true},
      // zero-length operations change nothing
      {"ACGT", "0M2M0D0I2M0S", "4", "ACGT", true},
      {"ACGTACGTAC", "10M1S", "10", "Query sequence index out of bounds: 10 (len=10)", false},
      {"ACGT", "2M5I", "2", "Query sequence index out of bounds: 4 (len=4)", false},
      {"ACGTAC", "6M", "2a3", "Invalid char: 97", false},
      {"ACGTAC", "6M", "2-3", "Invalid char: 45", false},
      {"ACG", "3M", "5T", "Reference sequence index out of bounds: 3 (len=3)", false},
      {"ACG", "3M", "3^T", "Reference sequence index out of bounds: 3 (len=3)", false},
      {"", "", "", "Empty query sequence", false},
      {"", "3M", "3", "Empty query sequence", false},
      // an MD number far beyond 64 bits saturates instead of wrapping round to a small value
      {"ACG", "3M", "18446744073709551617T", "Reference sequence index out of bounds: 3 (len=3)", false},
      {"ACG", "3M", "99999999999999999999999999999A", "Reference sequence index out of bounds: 3 (len=3)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " " + c.cigar + " " + c.md);
    const auto ops = cigar_of(c.cigar);
    auto result = build_reference_sequence(c.query, ops, c.md);
    if (c.ok) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, c.expected);
    } else {
      ASSERT_FALSE(result) << *result;
      EXPECT_EQ(result.error().message(), c.expected);
    }
  }
}

TEST(BuildReferenceSequence, MatchesCopyTheQueryBaseWhateverTheMdSays) {
  // The MD pass is not compared with the read: bases it counts as matches are kept.
  auto result = build_reference_sequence("NNRY", cigar_of("4M"), "4");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "NNRY");
}

TEST(BuildReferenceSequence, ReferenceLongerThanTheLimitIsAnErrorNotAnAllocation) {
  const std::uint64_t big = 1ULL << 31;
  const std::vector<std::vector<CigarOp>> cigars = {
      {{CigarKind::M, 1}, {CigarKind::D, big}},
      {{CigarKind::M, 1}, {CigarKind::D, std::numeric_limits<std::uint64_t>::max()}},
      {{CigarKind::D, big - 1}, {CigarKind::M, 1}},
  };
  for (const auto& ops : cigars) {
    auto result = build_reference_sequence("A", ops, "1");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, alignment::error::loader_errors::bam_errors::RefSeqReconstructError::Kind::TooLong);
    EXPECT_NE(result.error().message().find("Reference sequence too long"), std::string::npos);
  }
  // Skipped regions (N) lay out no slots, so long introns are fine.
  auto spliced = build_reference_sequence("AC", std::vector<CigarOp>{{CigarKind::M, 1}, {CigarKind::N, big * 4}, {CigarKind::M, 1}}, "2");
  ASSERT_TRUE(spliced);
  EXPECT_EQ(*spliced, "AC");
}

TEST(BuildReferenceSequence, HugeOperationLengthsDoNotWrapTheQueryIndex) {
  const std::vector<CigarOp> ops = {{CigarKind::S, 2}, {CigarKind::M, std::numeric_limits<std::uint64_t>::max() - 1}};
  auto result = build_reference_sequence("ACGT", ops, "1");
  ASSERT_FALSE(result);
  // The D/M sum exceeds the limit first
  EXPECT_EQ(result.error().kind, alignment::error::loader_errors::bam_errors::RefSeqReconstructError::Kind::TooLong);
  const std::vector<CigarOp> insert = {{CigarKind::M, 2}, {CigarKind::I, std::numeric_limits<std::uint64_t>::max() - 1}};
  auto r2 = build_reference_sequence("ACGT", insert, "2");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "Query sequence index out of bounds: 4 (len=4)");
}

}  // namespace
