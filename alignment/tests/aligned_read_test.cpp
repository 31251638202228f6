// Aligned read: joining the records, trimming the signal, and the query-to-signal map.
#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "alignment/core/alignment/aligned_read.hpp"
#include "alignment/core/alignment/query_to_signal.hpp"
#include "alignment/core/loader/bam.hpp"
#include "pod5_reader_api/uuid.hpp"
#include "quorvel_testing/shared_data.hpp"
#include "support/map_checks.hpp"
#include "support/shared_reads.hpp"

namespace {

using alignment::core::alignment::AlignedRead;
using alignment::core::alignment::query_to_signal::align_query_to_signal;
using alignment::core::loader::BamRead;

// Both helpers use this one id, so a pod5 record and a BAM record made here pair up unless a test
// changes one of them.
constexpr const char* kId = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
// The value -1 takes when read as an unsigned 64-bit number; the wrap-round cases build on it.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The signal is a ramp in which sample i holds the value i, so the contents of a trimmed window
// show where it was cut. This holds up to 32768 samples, the range of int16; the tests here use at
// most 700.
pod5::Pod5Read pod5_read(std::size_t samples) {
  pod5::Pod5Read r;
  r.read_id = *pod5::uuid::parse(kId);
  std::vector<std::int16_t> signal(samples);
  std::iota(signal.begin(), signal.end(), std::int16_t{0});
  r.signal = std::move(signal);
  return r;
}

BamRead bam_read(std::int64_t stride, std::vector<bool> moves, std::string seq) {
  BamRead b;
  b.read_id = kId;
  b.stride = stride;
  b.moves = std::move(moves);
  // The length is taken before the next line moves the string away; afterwards seq has no
  // dependable size.
  b.query_length = seq.size();
  b.query_sequence = std::move(seq);
  return b;
}

// A success row gives map and leaves error empty; a failure row does the reverse. The loop chooses
// its branch by error alone.
struct MapCase {
  const char* what;
  std::vector<bool> moves;
  std::int64_t stride;
  std::uint64_t signal_len;
  bool rna;
  std::uint64_t query_len;
  std::vector<std::uint64_t> map;  // empty when an error is expected
  std::string error;
};

TEST(QueryToSignal, MapsAndErrors) {
  // Set moves at steps 0, 2 and 5 start three bases. With stride 5 they start at samples 0, 10 and
  // 25, and the signal length closes the map: {0, 10, 25, 30}. For RNA each entry becomes signal
  // length minus entry, in reverse order: 30-30, 30-25, 30-10, 30-0 gives {0, 5, 20, 30}.
  const std::vector<bool> six = {true, false, true, false, false, true};
  // Two lengths are checked. The map needs one entry more than the query, so 4 entries against a
  // query of 4 is an error although both numbers read the same. The number of moves must equal
  // signal length / stride rounded down, so 34 / 5 = 6 still fits six moves; the message for that
  // check prints the map length, not the number of moves.
  const std::vector<MapCase> cases = {
      {"dna", six, 5, 30, false, 3, {0, 10, 25, 30}, ""},
      {"rna", six, 5, 30, true, 3, {0, 5, 20, 30}, ""},
      {"rounding down", six, 5, 34, false, 3, {0, 10, 25, 34}, ""},
      {"rna rounding down", six, 5, 34, true, 3, {0, 9, 24, 34}, ""},
      {"first move unset", {false, true, true}, 2, 6, true, 2, {0, 2, 4}, ""},
      {"query too long", {true, true, true}, 5, 15, false, 4, {}, "Length of alignment (4) discordant with query length (4)"},
      {"seven moves", {true, false, true, false, false, true, false}, 5, 30, false, 3, {},
       "Length of alignment (4) discordant with signal length (30 / 5 = 6)"},
      {"stride zero", six, 0, 30, false, 3, {}, "Invalid move table stride: 0 (must be at least 1)"},
      // a negative stride counts as unsigned: 30 / (2^64 - 5) = 0 steps
      {"negative stride", six, -5, 30, false, 3, {}, "Length of alignment (4) discordant with signal length (30 / -5 = 0)"},
      {"negative stride, rna", six, -1, 30, true, 3, {}, "Length of alignment (4) discordant with signal length (30 / -1 = 0)"},
      {"negative stride, no moves", {}, -5, 30, false, 0, {30}, ""},
      // the query check comes first, as the map length is known without the stride
      {"stride zero, wrong query", six, 0, 30, false, 2, {}, "Length of alignment (4) discordant with query length (2)"},
      {"no moves", {}, 5, 4, false, 0, {4}, ""},
      {"no moves, long signal", {}, 5, 30, false, 0, {}, "Length of alignment (1) discordant with signal length (30 / 5 = 6)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto map = align_query_to_signal(c.moves, c.stride, c.signal_len, c.rna, c.query_len);
    if (c.error.empty()) {
      // ASSERT leaves the whole test on failure, which keeps the next line from dereferencing a
      // result that holds an error.
      ASSERT_TRUE(map) << map.error().message();
      EXPECT_EQ(*map, c.map);
    } else {
      ASSERT_FALSE(map);
      EXPECT_EQ(map.error().message(), c.error);
    }
  }
}

// The window start..end is half-open and counted in the signal as recorded, before any reversal.
// trim_offset is counted in the raw signal after reversal, so for RNA it differs from start.
struct TrimCase {
  const char* what;
  std::uint64_t sp, ts;
  std::optional<std::uint64_t> ns;
  std::size_t samples;
  bool rna;
  std::uint64_t start, end, trim_offset;  // expected window, or
  std::string error;                      // the expected error
};

// The window starts at sp + ts and ends at sp + ns, or at the signal's end without ns. For sp 100,
// ts 20, ns 500 that is 120 to 600. DNA has trim offset 120; RNA has 700 - 600 = 100, as the
// samples behind the window come first once reversed. An empty window, start equal to end, is an
// error too.
TEST(AlignedRead, TrimsTheSignalToTheBasecalledWindow) {
  const std::vector<TrimCase> cases = {
      {"no tags", 0, 0, std::nullopt, 700, false, 0, 700, 0, ""},
      {"split read", 100, 20, 500, 700, false, 120, 600, 120, ""},
      {"split read rna", 100, 20, 500, 700, true, 120, 600, 100, ""},
      {"ts only", 0, 30, std::nullopt, 100, true, 30, 100, 0, ""},
      {"end beyond signal", 100, 0, 601, 700, false, 0, 0, 0,
       "Failed to trim signal: 'subread_signal_len' (701) out of bounds with signal length 700"},
      {"ts at ns", 0, 50, 50, 700, false, 0, 0, 0, "Failed to trim signal: Start index (50) must be smaller than end index (50)"},
      {"ts beyond signal", 0, 800, std::nullopt, 700, false, 0, 0, 0,
       "Failed to trim signal: Start index (800) must be smaller than end index (700)"},
      // sums that would wrap round are errors, not small windows
      {"sp of -1 plus ts", kMax, 2, std::nullopt, 700, false, 0, 0, 0,
       "Failed to trim signal: Start index overflows: sp (18446744073709551615) + ts (2)"},
      {"sp plus ns wraps", 10, 0, kMax - 5, 700, false, 0, 0, 0,
       "Failed to trim signal: End index overflows: sp (10) + ns (18446744073709551610)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = pod5_read(c.samples);
    // create() trims and reverses the signal inside p, so the copy must be taken first. It serves
    // as the source of the expected window and as proof that a failed call changed nothing.
    const auto original = *p.signal;
    // An empty move table is enough here: create() does not check moves against the signal, which
    // happens only when the query map is built.
    auto b = bam_read(5, {}, "");
    b.sp = c.sp;
    b.ts = c.ts;
    b.ns = c.ns;
    auto read = AlignedRead::create(p, b, c.rna);
    if (!c.error.empty()) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), c.error);
      EXPECT_EQ(*p.signal, original);  // untouched on failure
      continue;
    }
    ASSERT_TRUE(read) << read.error().message();
    // Cut first, reverse second. Reversing the 700 samples before cutting 120 to 600 would pick
    // the recorded samples 100 to 579 instead.
    std::vector<std::int16_t> expected(original.begin() + static_cast<std::ptrdiff_t>(c.start),
                                       original.begin() + static_cast<std::ptrdiff_t>(c.end));
    std::vector<std::int16_t> raw = original;
    if (c.rna) {
      std::reverse(expected.begin(), expected.end());
      std::reverse(raw.begin(), raw.end());
    }
    EXPECT_EQ(*p.signal, expected);
    EXPECT_EQ(read->raw_signal(), raw);
    EXPECT_EQ(read->trimmed_signal_len(), c.end - c.start);
    EXPECT_EQ(read->trim_offset(), c.trim_offset);
    // the trimmed signal sits at trim_offset in the (possibly reversed) raw signal
    for (std::size_t i = 0; i < p.signal->size(); ++i) {
      // In the RNA split read, raw[100] is recorded sample 699 - 100 = 599, the last one inside
      // the window and so the first of the trimmed signal.
      ASSERT_EQ((*p.signal)[i], raw[read->trim_offset() + i]);
    }
    // Joining the records builds no maps; both stay unset until their own alignment step runs.
    EXPECT_FALSE(read->query_to_signal());
    EXPECT_FALSE(read->ref_to_signal());
  }
}

TEST(AlignmentCoreError, WrapsItsInnerErrorsUnderTheirPrefixes) {
  using namespace alignment::error::alignment_errors;
  EXPECT_EQ(AlignmentCoreError{AlignedReadError::make(AlignedReadError::Kind::ReadUnmapped)}.message(),
            "Aligned read error: Read is unmapped");
  EXPECT_EQ(AlignmentCoreError{QueryToSignalError::query_length(4, 3)}.message(),
            "Query to signal error: Length of alignment (4) discordant with query length (3)");
  EXPECT_EQ(AlignmentCoreError{RefToSignalError::no_match_ops()}.message(),
            "Reference to signal error: No match ops found in Cigar");
  // The interpolation error is wrapped twice, and each layer puts its own prefix in front, the
  // outermost first.
  EXPECT_EQ(AlignmentCoreError{RefToSignalError::from(helper::interpolation::InterpolationError::empty_reference())}.message(),
            "Reference to signal error: Interpolation error: Reference vectors must not be empty");
}

TEST(AlignedRead, RefusesMismatchedOrIncompleteRecords) {
  auto p = pod5_read(30);
  auto b = bam_read(5, {}, "");
  // This is the same UUID in upper case. It is still refused, so ids are compared as text and not
  // as UUID values.
  b.read_id = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
  auto mismatch = AlignedRead::create(p, b, false);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            std::string("ID mismatch: ") + kId + " (pod5) vs 0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9 (bam)");

  auto no_signal = pod5_read(0);
  // The field must be absent for this error; a signal vector of length zero is a different state.
  no_signal.signal.reset();
  auto b2 = bam_read(5, {}, "");
  auto missing = AlignedRead::create(no_signal, b2, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Pod5Read error: Field 'signal' is missing or null");
}

TEST(AlignedRead, BuildsTheQueryMapOnTheTrimmedSignal) {
  auto p = pod5_read(40);
  auto b = bam_read(5, {true, false, true, false, false, true}, "ACG");
  // Trimming must come before the map check: 30 / 5 = 6 steps match the six moves, while the full
  // 40 samples would give 8.
  b.ts = 10;  // 30 samples remain
  auto read = AlignedRead::create(p, b, false);
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->align_query_to_signal());
  EXPECT_EQ(*read->query_to_signal(), (std::vector<std::uint64_t>{0, 10, 25, 30}));

  auto p2 = pod5_read(40);
  auto bad = bam_read(0, {true, false, true, false, false, true}, "ACG");
  // A stride of 0 passes create() and is reported only by align_query_to_signal(). The query check
  // passes first, with 4 map entries for 3 bases, so the stride error is the one returned.
  auto read2 = AlignedRead::create(p2, bad, false);
  ASSERT_TRUE(read2);
  auto r = read2->align_query_to_signal();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Query to signal alignment failed: Invalid move table stride: 0 (must be at least 1)");
  EXPECT_FALSE(read2->query_to_signal());
}

}  // namespace

// Real DNA reads (forward and reverse strand, some split over several signal chunks): the
// maps of every read hold one entry more than their sequence, never decrease and stay
// inside the trimmed signal.

namespace {

TEST(AlignedReadRealData, DnaMapsKeepTheirInvariants) {
  QUORVEL_REQUIRE_SHARED_FILE(pod5_path, "dna_r10/can_reads.pod5");
  QUORVEL_REQUIRE_SHARED_FILE(bam_path, "dna_r10/can_mappings.bam");
  int reverse = 0;
  // Not every POD5 read has a record.
  auto count = alignment_testing::for_each_read_with_record(
      pod5_path, bam_path, [&](pod5::Pod5Read& read, const alignment::core::loader::BamRead& bam_read) {
        SCOPED_TRACE(read.read_id_string());
        // This return leaves only the callback for the current read; the iteration goes on with
        // the next one, and the read is left out of the reverse count.
        if (!alignment_testing::aligned_with_valid_maps(read, bam_read, false)) return;
        reverse += bam_read.is_reverse.value_or(false) ? 1 : 0;
      });
  ASSERT_TRUE(count) << count.error();
  // The fixed counts keep the test from passing on nothing: if no read met its record, the
  // callback would not run and no invariant would be checked.
  EXPECT_EQ(*count, 14U);
  EXPECT_EQ(reverse, 4);
}

}  // namespace
