/*
 * Checks how one read is cut into bases by its map and turned into either per-base statistics or
 * resampled signal chunks. Small hand-computed reads go through a helper that calls reformat()
 * with a fixed id and region name, and two accessors pick the record that fits the strategy. Map
 * entries i and i + 1 bound the samples of base i, so a map needs one entry more than the sequence
 * has bases. The error tests pin the full message texts, whose prefixes show which step refused
 * the input. The record's unpacking and the median are also tested directly.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "reformat/core/reformater.hpp"

namespace {

using reformat::core::filter::MatchedFilterInfo;
using reformat::core::reformater::OutputData;
using reformat::core::reformater::ReformatedBaseStat;
using reformat::core::reformater::ReformatedInterp;
using reformat::core::reformater::reformat;
using reformat::execute::config::ReformatStrategy;
using reformat::execute::config::Stats;

ReformatStrategy stats_of(std::vector<Stats> stats) { return ReformatStrategy{ReformatStrategy::Stats{std::move(stats)}}; }
ReformatStrategy interp_of(std::uint64_t t) { return ReformatStrategy{ReformatStrategy::Interpolate{t}}; }

// One read: a sequence, its map and its signal.
struct Read {
  std::string sequence;
  std::vector<std::uint64_t> map;
  std::vector<double> signal;
};

// The id 7 and the name "region" are fixed here so that a test can find them again in the output.
// s and e are base indices on the read, half-open: 0 and 3 cover all of "ACG".
std::expected<OutputData, reformat::error::core::ReformatError> run(const Read& read, std::uint64_t s, std::uint64_t e,
                                                                    const ReformatStrategy& strategy, bool normalize) {
  return reformat(pod5::Uuid{7}, read.sequence, read.map, read.signal, MatchedFilterInfo{"region", s, e}, strategy,
                  normalize);
}

// std::get throws if the strategy produced the other kind of record. The returned reference points
// into out, so the result has to stay alive while it is used.
const ReformatedBaseStat& stat_record(const OutputData& out) { return std::get<ReformatedBaseStat>(out.data); }
const ReformatedInterp& interp_record(const OutputData& out) { return std::get<ReformatedInterp>(out.data); }

TEST(ReformatDwells, RawAndZScoredAgainstTheWholeRead) {
  // The differences of the map are the dwells 3, 2 and 4. The signal has 9 samples because the
  // last map entry is 9.
  const Read read{"ACG", {0, 3, 5, 9}, std::vector<double>(9, 1.0)};
  auto raw = run(read, 0, 3, stats_of({Stats::Dwell}), false);
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(*stat_record(*raw).dwell, (std::vector<double>{3.0, 2.0, 4.0}));

  auto z = run(read, 0, 3, stats_of({Stats::Dwell}), true);
  ASSERT_TRUE(z);
  // The dwells have mean 3 and population variance (0 + 1 + 1) / 3, so 3, 2 and 4 score 0, -1 / sd
  // and 1 / sd.
  const double sd = std::sqrt(2.0 / 3.0);
  const auto& dwell = *stat_record(*z).dwell;
  ASSERT_EQ(dwell.size(), 3u);
  EXPECT_DOUBLE_EQ(dwell[0], 0.0);
  EXPECT_DOUBLE_EQ(dwell[1], -1.0 / sd);
  EXPECT_DOUBLE_EQ(dwell[2], 1.0 / sd);

  // A region of part of the read is scored against all of the read's dwells.
  auto part = run(read, 2, 3, interp_of(2), true);
  ASSERT_TRUE(part);
  EXPECT_EQ(interp_record(*part).dwells.size(), 1u);
  // The region holds only the last base, with dwell 4. Scored on its own it would have a deviation
  // of 0; against the whole read it gets (4 - 3) / sd.
  EXPECT_DOUBLE_EQ(interp_record(*part).dwells[0], 1.0 / sd);
  EXPECT_EQ(interp_record(*part).bases, "G");
}

TEST(ReformatDwells, NormalisationFailures) {
  // Each base has dwell 2, so the deviation is 0. Normalising fails even though only the mean was
  // asked for, since the dwells are standardised whatever the requested statistics are.
  const Read equal{"ACG", {0, 2, 4, 6}, std::vector<double>(6, 1.0)};
  auto failed = run(equal, 0, 2, stats_of({Stats::Mean}), true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Dwell STD is 0. Can not z-standardize the dwells");
  EXPECT_TRUE(run(equal, 0, 2, stats_of({Stats::Mean}), false));

  // A map with a single entry bounds no base, so there are no dwells to take a mean of. The text
  // lacks the "Read wise stats error" prefix because the failure comes from the dwell step, not
  // from a base's statistics.
  const Read no_dwell{"", {0}, {}};
  auto empty = run(no_dwell, 0, 0, stats_of({Stats::Mean}), true);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Stat error: Empty vector");
}

TEST(ReformatStatistics, ValuesInRequestedOrder) {
  // Bases: chunk {1, 2, 3, 10}, chunk {4}.
  const Read read{"AC", {0, 4, 5}, {1.0, 2.0, 3.0, 10.0, 4.0}};
  auto out = run(read, 0, 2, stats_of({Stats::Median, Stats::Mean, Stats::StDev}), false);
  ASSERT_TRUE(out) << out.error().message();
  const auto& rec = stat_record(*out);
  EXPECT_EQ(rec.bases, "AC");
  EXPECT_EQ(*rec.median, (std::vector<double>{2.5, 4.0}));
  ASSERT_EQ(rec.mean->size(), 2u);
  // (1 + 2 + 3 + 10) / 4 is 4, while the median is the average of the middle samples 2 and 3. The
  // deviations from the mean are -3, -2, -1 and 6, which gives the squares used for sd0.
  EXPECT_DOUBLE_EQ((*rec.mean)[0], 4.0);
  EXPECT_EQ((*rec.mean)[1], 4.0);
  const double sd0 = std::sqrt(((9.0 + 4.0 + 1.0 + 36.0)) / 4.0);  // population deviation
  EXPECT_DOUBLE_EQ((*rec.std)[0], sd0);
  EXPECT_EQ((*rec.std)[1], 0.0);
  // A statistic that was not requested stays an empty optional rather than an empty vector.
  EXPECT_FALSE(rec.dwell);

  auto snr = run(read, 0, 1, stats_of({Stats::SignalToNoise}), false);
  ASSERT_TRUE(snr);
  // Signal to noise is the mean divided by the population deviation, here 4 / sqrt(12.5), about
  // 1.13.
  EXPECT_DOUBLE_EQ((*stat_record(*snr).signal_to_noise)[0], 4.0 / sd0);

  // A base with one sample has deviation 0 and is no error. The region starts at base 1, so the
  // chunk is the sample {4} and the start index reported is 1.
  auto one = run(read, 1, 2, stats_of({Stats::StDev, Stats::Median}), false);
  ASSERT_TRUE(one);
  EXPECT_EQ(*stat_record(*one).std, (std::vector<double>{0.0}));
  EXPECT_EQ(*stat_record(*one).median, (std::vector<double>{4.0}));
  EXPECT_EQ(stat_record(*one).bases, "C");
  EXPECT_EQ(one->start_index_on_read, 1u);
  EXPECT_EQ(one->region_of_interest, "region");
  EXPECT_EQ(one->read_id, pod5::Uuid{7});
}

TEST(ReformatStatistics, MeanAloneIsThePlainSum) {
  // Values whose running (Welford) mean and plain mean differ in the last bit.
  const Read read{"A", {0, 3}, {0.1, 0.2, 0.3}};
  auto alone = run(read, 0, 1, stats_of({Stats::Mean}), false);
  auto with_std = run(read, 0, 1, stats_of({Stats::Mean, Stats::StDev}), false);
  ASSERT_TRUE(alone && with_std);
  // The comparison is exact on purpose: EXPECT_DOUBLE_EQ accepts a few units in the last place and
  // would not tell the two ways of summing apart.
  EXPECT_EQ((*stat_record(*alone).mean)[0], (0.1 + 0.2 + 0.3) / 3.0);
  double running = 0.0;
  int c = 0;
  // This repeats the update step used once a deviation is requested too: each sample moves the
  // mean by its distance from it, divided by the number of samples so far.
  for (double x : {0.1, 0.2, 0.3}) running = running + (x - running) / static_cast<double>(++c);
  EXPECT_EQ((*stat_record(*with_std).mean)[0], running);
}

TEST(ReformatStatistics, Failures) {
  struct Case {
    const char* what;
    Read read;
    std::vector<Stats> stats;
    const char* message;
  };
  // Three equal samples have deviation 0, which signal to noise would divide by. In the map {0, 0,
  // 2} the first base has no samples, so its mean and median do not exist. One such base fails the
  // whole call, even when another requested statistic, like the dwell, could be computed.
  const Case cases[] = {
      {"equal values, signal to noise", {"A", {0, 3}, {2.0, 2.0, 2.0}}, {Stats::SignalToNoise},
       "Read wise stats error: Stat error: Zero division encountered"},
      {"base without samples, mean", {"AC", {0, 0, 2}, {1.0, 2.0}}, {Stats::Mean},
       "Read wise stats error: Stat error: Empty vector"},
      {"base without samples, median", {"AC", {0, 0, 2}, {1.0, 2.0}}, {Stats::Dwell, Stats::Median},
       "Read wise stats error: Stat error: Empty vector"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = run(c.read, 0, c.read.sequence.size(), stats_of(c.stats), false);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.message);
  }
  // Dwell alone works on a base without samples, raw and z-scored.
  const Read gap{"AC", {0, 0, 2}, {1.0, 2.0}};
  auto dwell = run(gap, 0, 2, stats_of({Stats::Dwell}), false);
  ASSERT_TRUE(dwell);
  EXPECT_EQ(*stat_record(*dwell).dwell, (std::vector<double>{0.0, 2.0}));
  auto z = run(gap, 0, 2, stats_of({Stats::Dwell}), true);
  ASSERT_TRUE(z);
  // The dwells 0 and 2 have mean 1 and deviation 1, hence -1 and 1.
  EXPECT_EQ(*stat_record(*z).dwell, (std::vector<double>{-1.0, 1.0}));
}

// Asking for the mean twice must not append its values twice: 4 means for 2 bases would fail the
// length check in into_inner(). The unpacked map has 2 entries, one for the mean and one for the
// dwell.
TEST(ReformatStatistics, RepeatedStatisticKeepsOneValuePerBase) {
  const Read read{"AC", {0, 2, 4}, {1.0, 3.0, 5.0, 9.0}};
  auto out = run(read, 0, 2, stats_of({Stats::Mean, Stats::Dwell, Stats::Mean}), false);
  ASSERT_TRUE(out);
  EXPECT_EQ(*stat_record(*out).mean, (std::vector<double>{2.0, 7.0}));
  auto inner = ReformatedBaseStat(stat_record(*out)).into_inner();
  ASSERT_TRUE(inner) << inner.error().message();
  EXPECT_EQ(inner->second.size(), 2u);
}

TEST(ReformatInterpolation, ResampledChunks) {
  struct Case {
    const char* what;
    std::vector<double> chunk;
    std::uint64_t t;
    std::vector<double> expected;
  };
  // The T points are spread evenly from the first to the last sample with linear interpolation
  // between neighbours. Three samples to five points means positions 0, 0.5, 1, 1.5 and 2, so {2,
  // 4, 8} gives 2, 3, 4, 6 and 8. With one sample or T = 1 there is only position 0.
  const Case cases[] = {
      {"two samples to three", {0.0, 10.0}, 3, {0.0, 5.0, 10.0}},
      {"one sample repeated", {7.0}, 3, {7.0, 7.0, 7.0}},
      {"one point is the first sample", {3.0, 8.0, 1.0}, 1, {3.0}},
      {"ends kept", {2.0, 4.0, 8.0}, 5, {2.0, 3.0, 4.0, 6.0, 8.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Read read{"G", {0, c.chunk.size()}, c.chunk};
    auto out = run(read, 0, 1, interp_of(c.t), false);
    ASSERT_TRUE(out) << out.error().message();
    const auto& rec = interp_record(*out);
    ASSERT_EQ(rec.signals.size(), 1u);
    ASSERT_EQ(rec.signals[0].size(), c.t);
    for (std::size_t i = 0; i < c.t; ++i) EXPECT_DOUBLE_EQ(rec.signals[0][i], c.expected[i]) << i;
    // The dwell stays the number of original samples and does not become T.
    EXPECT_EQ(rec.dwells, (std::vector<double>{static_cast<double>(c.chunk.size())}));
  }
  // Several bases: one vector of T points per base, in base order.
  const Read read{"ACG", {0, 1, 3, 4}, {1.0, 2.0, 4.0, 9.0}};
  auto out = run(read, 1, 3, interp_of(2), false);
  ASSERT_TRUE(out);
  // Bases 1 and 2 own the samples {2, 4} and {9}; the single sample is repeated to fill both
  // points.
  EXPECT_EQ(interp_record(*out).signals, (std::vector<std::vector<double>>{{2.0, 4.0}, {9.0, 9.0}}));
  EXPECT_EQ(interp_record(*out).bases, "CG");
}

TEST(ReformatInterpolation, Failures) {
  const char* const linspace = "Interpolation error: Linspace error: The num argument must be larger than 0";
  // The second base has no samples, and this ends in the same text as T = 0 below although T is 3
  // here.
  auto gap = run(Read{"AC", {0, 2, 2}, {1.0, 2.0}}, 0, 2, interp_of(3), false);
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().message(), linspace);
  auto zero = run(Read{"A", {0, 2}, {1.0, 2.0}}, 0, 1, interp_of(0), false);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), linspace);
}

TEST(ReformatRegion, RowsThatDoNotFitAreRefused) {
  struct Case {
    const char* what;
    Read read;
    std::uint64_t s;
    std::uint64_t e;
    const char* message;
  };
  // The map and signal checks cover the whole read, not just the region: in the last two cases the
  // region [0, 1) uses only entries 0 and 1, which are fine, yet a later entry is refused. Entries
  // are numbered from 0 in the texts. Three bases need 4 map entries, so 3 are too few.
  const Case cases[] = {
      {"range past the sequence", {"AC", {0, 1, 3}, {1.0, 2.0, 3.0}}, 1, 3,
       "Region [1, 3) does not fit the read: the read has 2 bases"},
      {"map shorter than the sequence", {"ACG", {0, 1, 3}, {1.0, 2.0, 3.0}}, 0, 3,
       "Region [0, 3) does not fit the read: the map has 3 entries"},
      {"start past end", {"ACG", {0, 1, 3, 4}, {1.0, 2.0, 3.0, 4.0}}, 2, 1,
       "Region [2, 1) does not fit the read: start is past end"},
      {"decreasing map", {"ACG", {0, 2, 1, 3}, {1.0, 2.0, 3.0}}, 0, 1,
       "Region [0, 1) does not fit the read: map entry 2 (1) is below the entry before it (2)"},
      {"map past the signal", {"AC", {0, 1, 5}, {1.0, 2.0}}, 0, 1,
       "Region [0, 1) does not fit the read: map entry 5 is past the signal of 2 samples"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The text is the same for both strategies, with and without normalisation, so the fit is
    // checked before dwells or statistics can fail with an error of their own.
    for (bool normalize : {false, true}) {
      for (const auto& strategy : {stats_of({Stats::Mean}), interp_of(2)}) {
        auto out = run(c.read, c.s, c.e, strategy, normalize);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().message(), c.message);
      }
    }
  }
}

TEST(ReformatStatRecord, IntoInner) {
  const Stats requested[] = {Stats::SignalToNoise, Stats::Mean};
  // Vectors are created for the requested statistics only, and they start empty. The bases set the
  // length into_inner() expects of each, 3 for "ACG".
  auto rec = ReformatedBaseStat::from_stats_empty(requested, "ACG");
  ASSERT_TRUE(rec.mean && rec.signal_to_noise);
  EXPECT_FALSE(rec.median || rec.std || rec.dwell);
  rec.mean->assign({1.0, 2.0});
  rec.signal_to_noise->assign({1.0, 2.0, 3.0});
  // into_inner() is called on a copy because rec is completed and unpacked again below.
  auto short_mean = ReformatedBaseStat(rec).into_inner();
  ASSERT_FALSE(short_mean);
  EXPECT_EQ(short_mean.error().message(), "Invalid length for stat Mean: Expected 3 values, found 2");

  rec.mean->push_back(3.0);
  auto ok = std::move(rec).into_inner();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, "ACG");
  ASSERT_EQ(ok->second.size(), 2u);
  EXPECT_EQ(ok->second.at(Stats::Mean), (std::vector<double>{1.0, 2.0, 3.0}));

  // Empty region: the record comes back with empty vectors and unpacks.
  auto none = reformat(pod5::Uuid{}, "AC", std::vector<std::uint64_t>{0, 1, 2}, std::vector<double>{1.0, 2.0},
                       MatchedFilterInfo{"x", 1, 1}, stats_of({Stats::Median}), false);
  ASSERT_TRUE(none);
  EXPECT_EQ(stat_record(*none).median, std::vector<double>{});

  // The error is built directly here, to pin its text without a record that would cause it.
  const reformat::error::core::StatOutputRowError unexpected =
      reformat::error::core::StatOutputRowError::unexpected_stat(Stats::StDev);
  EXPECT_EQ(unexpected.message(), "Unexpected stat StDev");
}

TEST(ReformatMedian, Values) {
  namespace st = reformat::core::reformater::stats;
  struct Case {
    std::vector<double> values;
    double median;
  };
  // An even count averages the two middle values: 10, 1, 3, 2 sorts to 1, 2, 3, 10 and gives 2.5.
  // The inputs are unsorted, so the selection has to do the ordering.
  const Case cases[] = {{{3.0}, 3.0}, {{10.0, 1.0, 3.0, 2.0}, 2.5}, {{5.0, -1.0, 2.0}, 2.0}, {{1.0, 1.0}, 1.0}};
  for (const auto& c : cases) EXPECT_EQ(st::median(c.values), c.median);
  auto empty = st::median(std::vector<double>{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Empty vector");
  // A NaN sample does not break the selection.
  auto with_nan = st::median(std::vector<double>{NAN, 1.0, 2.0});
  ASSERT_TRUE(with_nan);
  // 2 is the middle value when NaN ranks above the numbers: 1, 2, NaN. A plain less-than gives no
  // valid ordering once NaN is present.
  EXPECT_EQ(*with_nan, 2.0);
}

}  // namespace
