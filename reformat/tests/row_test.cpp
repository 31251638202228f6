// Row building: sequence completion, signal source and orientation, z-normalisation and the
// errors of each step, on a worker (thread-safe dataset) and in the single-threaded reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/alignment_loader/row_building.hpp"
#include "pod5_reader_api/dataset.hpp"
#include "pod5_reader_api/dataset_thread_safe.hpp"
#include "reformat/core/alignment_loader/alignment_chunk.hpp"
#include "reformat/core/alignment_loader/raw_row_data.hpp"
#include "support/pod5_writer.hpp"

namespace {

using reformat::core::alignment_loader::AlignmentChunk;
using reformat::core::alignment_loader::RawRowData;
namespace rb = reformat::core::alignment_loader::row_building;

// A complete row source with 5 map entries for 4 bases. The sequence is lower case with a u, so a
// finished row shows whether it was completed to "ACGT". The reference columns and the strand are
// left for the tests to set, and the map stays as it is whatever signal is passed.
RawRowData raw_row(std::vector<std::int16_t> signal) {
  RawRowData raw;
  raw.read_id = pod5::testing::synthetic_id(1);
  raw.alignment = {0, 1, 2, 3, 4};
  raw.sequence = "acgu";
  raw.signal = std::move(signal);
  return raw;
}

TEST(RowBuilding, SequenceCompletion) {
  struct Case {
    std::optional<std::string> sequence;
    std::size_t map_entries;
    std::string expected;
  };
  // A given sequence is upper-cased and U becomes T, while other characters such as '-' stay; its
  // length is not adjusted to the map. An absent one becomes one N per base, so 6 entries give 5.
  // With 1 or 0 entries the result is still a single N. A present but empty sequence stays empty,
  // which is not the same as an absent one.
  const std::vector<Case> cases{
      {"acguN", 6, "ACGTN"}, {"uUtT-x", 7, "TTTT-X"}, {std::nullopt, 6, "NNNNN"},
      {std::nullopt, 1, "N"}, {std::nullopt, 0, "N"},   {"", 1, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rb::complete_sequence(c.sequence, c.map_entries), c.expected) << c.expected;
  }
}

TEST(RowBuilding, PopulationZNormalisation) {
  const std::vector<std::int16_t> samples{1, 2, 3, 4};
  auto normalised = rb::to_float_signal(samples, true);
  ASSERT_TRUE(normalised.has_value());
  // The mean is 2.5 and the population variance (2.25 + 0.25 + 0.25 + 2.25) / 4 = 1.25; dividing
  // by 3 instead would give other values. The comparison is exact, so the result must be the
  // difference divided by the deviation.
  const double sd = std::sqrt(1.25);
  EXPECT_EQ(*normalised, (std::vector<double>{-1.5 / sd, -0.5 / sd, 0.5 / sd, 1.5 / sd}));

  auto raw = rb::to_float_signal(samples, false);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, (std::vector<double>{1, 2, 3, 4}));

  const std::vector<std::int16_t> flat(1000, 7);
  // A constant signal and an empty one are separate failures, since callers report them with
  // different texts. Both arise only when normalising; without it the samples are just converted.
  EXPECT_EQ(rb::to_float_signal(flat, true).error(), rb::SignalFailure::ZeroVariance);
  EXPECT_TRUE(rb::to_float_signal(flat, false).has_value());
  EXPECT_EQ(rb::to_float_signal({}, true).error(), rb::SignalFailure::Empty);
  auto empty = rb::to_float_signal({}, false);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(RowBuilding, ErrorsOfIntoRow) {
  struct Case {
    std::string what;
    RawRowData raw;
    bool normalize;
    std::string error;
  };
  RawRowData no_signal = raw_row({});
  // An absent signal has to be fetched from a dataset, and none is passed in this test. An empty
  // but present signal counts as supplied and fails later, in the normalisation.
  no_signal.signal.reset();
  RawRowData zero_start = raw_row({1, 2, 3, 4});
  zero_start.ref_name = "chr1";
  // The stored start is 1-based, so 0 is no valid position and must not be shifted below zero.
  zero_start.ref_start = 0;
  RawRowData empty_span = raw_row({1, 2, 3, 4});
  // An empty sequence gives a reference span of length 0. It is refused only because reference
  // columns are set; the same input without them builds a row further down.
  empty_span.sequence = "";
  empty_span.alignment = {0};
  empty_span.ref_name = "chr1";
  empty_span.ref_start = 5;
  const std::vector<Case> cases{
      {"no signal, no dataset", no_signal, true, "Pod5Dataset is needed, but is None"},
      {"empty signal", raw_row({}), true, "Error calculating statistics: 0-division occured during normalization"},
      {"flat signal", raw_row(std::vector<std::int16_t>(1000, 3)), true, "Standard deviation is 0"},
      {"reference start 0", zero_start, true,
       "Row error: Reference region error: Sam-style coordinates can not start with 0, since they are 1-based"},
      {"empty sequence with a span", empty_span, true, "Row error: Reference region error: Length must be larger than 0"},
  };
  for (const auto& c : cases) {
    // The row is built from a copy because c.raw is read again for the chunk below.
    auto row = RawRowData(c.raw).into_row(nullptr, false, c.normalize);
    ASSERT_FALSE(row.has_value()) << c.what;
    EXPECT_EQ(row.error().message(), c.error) << c.what;

    // The single-threaded reader reports the same cases under the same texts.
    AlignmentChunk chunk;
    chunk.read_ids = {c.raw.read_id};
    chunk.alignments = {c.raw.alignment};
    // The chunk holds one vector per column, here with a single row at index 0. An optional column
    // is set only where the raw row has the value, so that both paths see the same input,
    // including the missing signal that calls for a dataset.
    chunk.sequences = std::vector<std::string>{*c.raw.sequence};
    if (c.raw.ref_name) {
      chunk.ref_names = std::vector<std::string>{*c.raw.ref_name};
      chunk.ref_starts = std::vector<std::uint64_t>{*c.raw.ref_start};
    }
    if (c.raw.signal) chunk.signals = std::vector<std::vector<std::int16_t>>{*c.raw.signal};
    auto from_chunk = chunk.get_row(0, nullptr, false, c.normalize);
    ASSERT_FALSE(from_chunk.has_value()) << c.what;
    EXPECT_EQ(from_chunk.error().message(), c.error) << c.what;
  }

  // Without normalisation the flat and the empty signal are fine.
  EXPECT_TRUE(raw_row(std::vector<std::int16_t>(1000, 3)).into_row(nullptr, false, false).has_value());
  // The map from raw_row() still ends at 4 here although there are no samples, and the row is
  // built all the same.
  auto empty = raw_row({}).into_row(nullptr, false, false);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->signal.empty());
  // Without reference columns an empty sequence is no error.
  RawRowData plain = raw_row({1, 2});
  plain.sequence = "";
  plain.alignment = {0};
  auto no_span = std::move(plain).into_row(nullptr, false, false);
  ASSERT_TRUE(no_span.has_value());
  EXPECT_FALSE(no_span->reference_region.has_value());
}

TEST(RowBuilding, StrandCarriedIntoTheRowAndForwardWhenAbsent) {
  // Absent and stored false both have to come out as false, so the three states are tried one by
  // one.
  const std::optional<bool> stored[] = {std::nullopt, false, true};
  for (const auto strand : stored) {
    RawRowData raw = raw_row({1, 2, 3, 4});
    raw.ref_name = "chr1";
    // The 1-based start 11 becomes 10, and the four bases end the half-open span at 14.
    raw.ref_start = 11;
    raw.is_reverse = strand;
    auto row = RawRowData(raw).into_row(nullptr, false, false);
    ASSERT_TRUE(row.has_value()) << row.error().message();
    EXPECT_EQ(row->is_reverse, strand.value_or(false));
    // The span stays on reference coordinates whatever the strand.
    EXPECT_EQ(*row->reference_region, (reformat::core::ReferenceRegion{"chr1", 10, 14}));

    AlignmentChunk chunk;
    chunk.read_ids = {raw.read_id};
    chunk.alignments = {raw.alignment};
    chunk.ref_names = std::vector<std::string>{*raw.ref_name};
    chunk.ref_starts = std::vector<std::uint64_t>{*raw.ref_start};
    chunk.signals = std::vector<std::vector<std::int16_t>>{*raw.signal};
    // An absent strand is a chunk without the column, not a column with a default value in it. The
    // chunk has no sequences either, so its row gets placeholder bases from the map.
    if (strand) chunk.is_reverse = std::vector<bool>{*strand};
    auto from_chunk = chunk.get_row(0, nullptr, false, false);
    ASSERT_TRUE(from_chunk.has_value()) << from_chunk.error().message();
    EXPECT_EQ(from_chunk->is_reverse, strand.value_or(false));
  }
}

TEST(RowBuilding, SignalFromFileIsNeverReversed) {
  // The RNA flag reverses only signal read from POD5. Samples stored in the row keep their order,
  // since reversing them here would turn them against the map.
  for (const bool rna : {false, true}) {
    auto row = raw_row({1, 2, 3, 4}).into_row(nullptr, rna, false);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->signal, (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(row->sequence, "ACGT");
  }
}

TEST(RowBuilding, SignalFromPod5ReversedForRna) {
  pod5::testing::TempDir dir;
  const auto read = pod5::testing::synthetic_read(1, 2500);
  // The second, short read makes sure the signal is looked up by its id and not just taken from
  // whichever read the file holds.
  const auto path = dir.file("reads.pod5", pod5::testing::build_pod5({read, pod5::testing::synthetic_read(2, 10)}));
  auto safe = pod5::Pod5DatasetThreadSafe::open({path}, 2);
  ASSERT_TRUE(safe.has_value());
  // into_row() takes shared ownership of the thread-safe dataset, while get_row() takes a plain
  // pointer to the single-threaded one. Both are opened on the same file, so their signals can be
  // held against the same expectation.
  auto shared = std::make_shared<const pod5::Pod5DatasetThreadSafe>(std::move(*safe));
  auto single = pod5::Pod5Dataset::open({path});
  ASSERT_TRUE(single.has_value());

  for (const bool rna : {false, true}) {
    // The expected signal is built from the samples that were written, converted to double without
    // normalisation and turned round for RNA only.
    std::vector<double> expected(read.samples.begin(), read.samples.end());
    if (rna) std::ranges::reverse(expected);

    RawRowData raw = raw_row({});
    // Resetting the signal is what sends into_row() to the dataset; an empty vector would be used
    // as the signal itself.
    raw.signal.reset();
    // Two bases that cover all 2500 samples of the read; the chunk below reuses this map, whose 3
    // entries give "NN" without a sequence.
    raw.alignment = {0, 10, 2500};
    raw.sequence = "Ac";
    auto row = RawRowData(raw).into_row(shared, rna, false);
    ASSERT_TRUE(row.has_value()) << row.error().message();
    EXPECT_EQ(row->signal, expected) << "rna " << rna;

    AlignmentChunk chunk;
    chunk.read_ids = {raw.read_id};
    chunk.alignments = {raw.alignment};
    auto from_chunk = chunk.get_row(0, &*single, rna, false);
    ASSERT_TRUE(from_chunk.has_value()) << from_chunk.error().message();
    EXPECT_EQ(from_chunk->signal, expected) << "rna " << rna;
    EXPECT_EQ(from_chunk->sequence, "NN");
  }

  RawRowData unknown = raw_row({});
  unknown.signal.reset();
  // No read with this id was written to the file. Only the prefix of the text is compared, as the
  // rest comes from the dataset's own error.
  unknown.read_id = pod5::testing::synthetic_id(77);
  auto missing = std::move(unknown).into_row(shared, false, true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message().rfind("Pod5Dataset error: ", 0), 0u) << missing.error().message();
}

}  // namespace
