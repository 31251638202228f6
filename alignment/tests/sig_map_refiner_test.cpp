// The signal-map refiner: normalisation, the order of its stages, its errors, recovery of
// known boundaries on synthetic reads, and the map invariants on real reads.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "alignment/core/alignment/aligned_read.hpp"
#include "alignment/core/loader/bam.hpp"
#include "alignment/core/refinement/rescale.hpp"
#include "alignment/core/refinement/sig_map_refiner.hpp"
#include "pod5_reader_api/file.hpp"
#include "quorvel_testing/shared_data.hpp"
#include "support/map_checks.hpp"
#include "support/shared_reads.hpp"
#include "support/synthetic_read.hpp"

// The POD5 test writer of the POD5 reader's tests, when these tests are linked with it.
#if __has_include("support/pod5_writer.hpp")
#include "support/pod5_writer.hpp"
// Gates the POD5 round-trip test further down. Without the header that test still compiles and
// reports itself as skipped, so the rest of the suite doesn't depend on the writer.
#define QUORVEL_HAVE_POD5_WRITER 1
#endif

namespace {

using alignment::core::alignment::AlignedRead;
using alignment::core::refinement::KmerTable;
using alignment::core::refinement::SigMapRefiner;
using alignment::core::refinement::signal_map_refiner::sequence_to_signal_refinement;
using alignment::execute::RefineAlgo;
using alignment::execute::RefineSettings;
using alignment::execute::RescaleAlgo;
using alignment::execute::RoughRescaleAlgo;
using alignment::execute::WhichToRefine;
using alignment_testing::expect_valid_map;
using alignment_testing::make_kmer_table;
using alignment_testing::make_synthetic_read;
using alignment_testing::mean_boundary_error;
using alignment_testing::perturb_map;
using alignment_testing::SyntheticRead;
using alignment_testing::SyntheticReadOptions;

// A function-local static: the table is built on the first call and the same object serves the
// later ones, so the returned reference stays valid across tests. It is const because a change
// made by one test would leak into the next.
const KmerTable& table() {
  static const KmerTable t = make_kmer_table(3, 7);
  return t;
}

// Builds the settings the tests start from. Both the rough and the iterative rescale use least
// squares, the rough one over nine evenly spaced quantiles. A test that needs another rescaler
// replaces the value in its own copy afterwards.
RefineSettings settings(WhichToRefine which, RefineAlgo algo = RefineAlgo{}, std::uint64_t iters = 2) {
  RefineSettings s;
  s.which_map_to_refine = which;
  s.refinement_algo = algo;
  s.n_refinement_iters = iters;
  s.rescale_algo.value = RescaleAlgo::LeastSquares{};
  s.rough_rescale_algo.value = RoughRescaleAlgo::LeastSquares{{0.1F, 0.2F, 0.3F, 0.4F, 0.5F, 0.6F, 0.7F, 0.8F, 0.9F}, 10, true};
  return s;
}

// Boundaries between bases whose levels differ clearly (by at least `min_step`); the others
// cannot be placed from the signal alone (a repeated k-mer, the table's edge bases).
struct BoundaryStats {
  double mean_error = 0.0;     // mean absolute distance to the truth, in samples
  // Share of the counted boundaries with distance 0. This and mean_error stay 0.0 when nothing was
  // counted, so a perfect-looking mean says nothing until count has been checked.
  double exact_fraction = 0.0;
  std::size_t count = 0;
};

// Compares `map` with the true map entry by entry. Boundary i separates base i - 1 from base i, so
// its step is the difference of those two levels. The map has to have as many entries as
// r.true_map, one more than r.levels.
BoundaryStats distinct_boundaries(const std::vector<std::uint64_t>& map, const SyntheticRead& r, float min_step) {
  BoundaryStats s;
  double sum = 0.0;
  std::size_t exact = 0;
  // The first and last entries are left out because they are the ends of the signal range, not
  // boundaries between two bases. Writing the bound as i + 1 < size also avoids unsigned
  // wrap-around on an empty map.
  for (std::size_t i = 1; i + 1 < map.size(); ++i) {
    if (std::fabs(r.levels[i] - r.levels[i - 1]) < min_step) continue;
    const double d = std::fabs(static_cast<double>(map[i]) - static_cast<double>(r.true_map[i]));
    sum += d;
    // Comparing a double with 0.0 is exact here: both entries are whole sample positions, so an
    // equal pair subtracts to exactly zero.
    exact += d == 0.0 ? 1 : 0;
    ++s.count;
  }
  // Without this check a read with no distinct boundary would divide 0 by 0 and return NaN.
  if (s.count > 0) {
    s.mean_error = sum / static_cast<double>(s.count);
    s.exact_fraction = static_cast<double>(exact) / static_cast<double>(s.count);
  }
  return s;
}

// Checks the conversion from raw samples to normalised signal: scale = sd / calibration scale,
// about 12 / 0.2 = 60, and shift = mean / calibration scale - offset, about 90 / 0.2 - 10 = 440.
// The same 60 and 440 return below as the values the synthetic signal was made with.
TEST(SigMapRefiner, NormalisesWithCalibrationAndBasecallerValues) {
  auto r = make_synthetic_read(table(), SyntheticReadOptions{});
  auto aligned = AlignedRead::create(r.pod5, r.bam, false);
  ASSERT_TRUE(aligned);
  const auto s = settings(WhichToRefine::Query);
  auto refiner = SigMapRefiner::create(table(), *aligned, s);
  ASSERT_TRUE(refiner) << refiner.error().message();
  // The expectations multiply by a rounded reciprocal because EXPECT_EQ compares floats bit for
  // bit in effect; 12.0F / 0.2F may round to a neighbouring value.
  const float inv = 1.0F / 0.2F;
  EXPECT_EQ(refiner->scale_dacs_to_norm(), 12.0F * inv);
  EXPECT_EQ(refiner->shift_dacs_to_norm(), inv * 90.0F - 10.0F);
  // create() only sets up the normalisation. Both refined maps stay empty until start() runs.
  EXPECT_FALSE(refiner->query_to_signal_refined());
  EXPECT_FALSE(refiner->ref_to_signal_refined());
}

// One row of the calibration test: the values put into an otherwise usable synthetic read. An
// empty optional stands for a field the read doesn't have.
struct CreateCase {
  const char* what;
  std::optional<float> cal_scale;
  std::optional<float> cal_offset;
  float sd;
  std::string error;  // prefix of the expected message
};

// AlignedRead::create accepts each of these reads, so the refusal has to come from
// SigMapRefiner::create. A missing field is reported as a read error, while a present but unusable
// value is a normalisation error. A zero sd is refused although the calibration is fine, since 0 /
// 0.2 gives a scale of 0.
TEST(SigMapRefiner, RefusesMissingOrUnusableCalibration) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<CreateCase> cases = {
      {"no scale", std::nullopt, std::nullopt, 12.0F, "AlignedRead error: Pod5Read error: Field 'calibration scale' is missing or null"},
      {"no offset", 0.2F, std::nullopt, 12.0F, "AlignedRead error: Pod5Read error: Field 'calibration offset' is missing or null"},
      {"zero scale", 0.0F, 10.0F, 12.0F, "Invalid signal normalisation: calibration scale = 0"},
      {"NaN scale", nan, 10.0F, 12.0F, "Invalid signal normalisation: calibration scale = NaN"},
      {"infinite offset", 0.2F, inf, 12.0F, "Invalid signal normalisation: calibration scale = 0.2, calibration offset = inf"},
      {"zero sd", 0.2F, 10.0F, 0.0F, "Invalid signal normalisation: calibration scale = 0.2"},
  };
  const auto s = settings(WhichToRefine::Query);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh read for each row, so the values set for one case don't carry over into the next.
    auto r = make_synthetic_read(table(), SyntheticReadOptions{});
    r.pod5.calibration_scale = c.cal_scale;
    r.pod5.calibration_offset = c.cal_offset;
    r.bam.sd = c.sd;
    auto aligned = AlignedRead::create(r.pod5, r.bam, false);
    ASSERT_TRUE(aligned);
    auto refiner = SigMapRefiner::create(table(), *aligned, s);
    ASSERT_FALSE(refiner);
    // rfind with position 0 can match only at the very start, which makes this a prefix test; the
    // message may go on with further values.
    EXPECT_EQ(refiner.error().message().rfind(c.error, 0), 0U) << refiner.error().message();
  }
}

// In the three blocks create() succeeds and start() is the call that fails, because the maps and
// sequences are first needed there.
TEST(SigMapRefiner, StartReportsMissingInputs) {
  auto r = make_synthetic_read(table(), SyntheticReadOptions{});
  {
    // No maps built yet.
    auto p = r.pod5;
    auto aligned = AlignedRead::create(p, r.bam, false);
    ASSERT_TRUE(aligned);
    // Both gives the same message as Query, which shows that the query map is looked at before the
    // reference map.
    for (const auto& [which, text] : std::vector<std::pair<WhichToRefine, std::string>>{
             {WhichToRefine::Query, "Query-to-signal alignment not present"},
             {WhichToRefine::Both, "Query-to-signal alignment not present"},
             {WhichToRefine::Reference, "Reference-to-signal alignment not present"}}) {
      const auto s = settings(which);
      auto refiner = SigMapRefiner::create(table(), *aligned, s);
      ASSERT_TRUE(refiner);
      auto started = refiner->start();
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().message(), text);
    }
  }
  {
    // Both: the query map is refined and kept, then the missing reference fails the read.
    auto p = r.pod5;
    auto b = r.bam;
    // Only the reference sequence is taken away. The reference map can still be built, as the
    // assertion below shows, so the gap is noticed when start() needs the sequence to look up its
    // levels.
    b.reference_seq.reset();
    auto aligned = AlignedRead::create(p, b, false);
    ASSERT_TRUE(aligned);
    ASSERT_TRUE(aligned->align_query_to_signal());
    ASSERT_TRUE(aligned->align_reference_to_signal());
    const auto s = settings(WhichToRefine::Both);
    auto refiner = SigMapRefiner::create(table(), *aligned, s);
    ASSERT_TRUE(refiner);
    auto started = refiner->start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(),
              "AlignedRead error: Failed to get BAM data: Read not mapped - unable to retrieve reference_seq");
    // A failed start() doesn't discard what was finished before the failure: the refined query map
    // can still be read.
    ASSERT_TRUE(refiner->query_to_signal_refined());
    EXPECT_FALSE(refiner->ref_to_signal_refined());
  }
  {
    // A sequence shorter than k.
    SyntheticReadOptions o;
    o.n_bases = 3;
    auto small = make_synthetic_read(table(), o);
    small.bam.query_sequence = "AC";
    small.bam.query_length = 2;
    // Leaves exactly two moves set, one for each base of the shortened sequence. The query map can
    // then be built, and the failure comes from the k-mer lookup rather than from a mismatch
    // between moves and bases.
    small.bam.moves.assign(small.bam.moves.size(), false);
    small.bam.moves[0] = small.bam.moves[2] = true;
    auto aligned = AlignedRead::create(small.pod5, small.bam, false);
    ASSERT_TRUE(aligned);
    ASSERT_TRUE(aligned->align_query_to_signal());
    const auto s = settings(WhichToRefine::Query);
    auto refiner = SigMapRefiner::create(table(), *aligned, s);
    ASSERT_TRUE(refiner);
    auto started = refiner->start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message().rfind("Failed to initialize the kmer table: ", 0), 0U)
        << started.error().message();
  }
}

// The scale of 1 and shift of 0 are usable, so only the map can cause the failure. Each map is
// tried without and with the rough rescale and has to fail with the same kind of error, which
// shows that the check doesn't depend on that stage being enabled.
TEST(SequenceToSignalRefinement, MapsOutsideTheSignalFailBeforeAnyStage) {
  const std::vector<float> signal(50, 100.0F);
  // Four levels go with maps of five entries, and the last entry may be at most the signal length,
  // 50. The first case ends at 60.
  const std::vector<float> levels(4, 0.0F);
  auto s = settings(WhichToRefine::Query);
  struct Case {
    std::vector<std::uint64_t> map;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{0, 10, 20, 30, 60}, "Refinement error: "},  // ends past the signal
      {{30, 10, 20, 25, 40}, "Refinement error: "},  // decreases (m[0] > m[1])
      {{40, 30, 20, 10, 0}, "Refinement error: "},   // m[0] > m[n]
  };
  for (const auto& c : cases) {
    for (const auto& rough : {RoughRescaleAlgo{RoughRescaleAlgo::NoRoughRescaling{}}, s.rough_rescale_algo}) {
      auto settings_case = s;
      settings_case.rough_rescale_algo = rough;
      auto result = sequence_to_signal_refinement(c.map, signal, levels, settings_case, 1.0F, 0.0F);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, alignment::core::refinement::SigMapRefineError::Kind::Refinement)
          << result.error().message();
      EXPECT_EQ(result.error().message().rfind(c.error, 0), 0U) << result.error().message();
    }
  }
}

TEST(SequenceToSignalRefinement, UnusableScaleOrShiftFailsInsteadOfProducingNaNMaps) {
  auto r = make_synthetic_read(table(), SyntheticReadOptions{});
  std::vector<float> signal(r.pod5.signal->begin(), r.pod5.signal->end());
  auto s = settings(WhichToRefine::Query);
  // With the rough rescale on, the scale and shift under test would go through a fit first.
  // Turning it off hands them to the normalisation as given.
  s.rough_rescale_algo.value = RoughRescaleAlgo::NoRoughRescaling{};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The last pair is finite and not zero, yet still unusable: 1e-45F is stored as the smallest
  // subnormal float, about 1.4e-45, and its reciprocal overflows to infinity. A check for zero,
  // NaN and infinity on the scale alone would let it through.
  for (const auto& [scale, shift] : std::vector<std::pair<float, float>>{{0.0F, 1.0F}, {nan, 1.0F}, {1.0F, nan},
                                                                         {std::numeric_limits<float>::infinity(), 0.0F},
                                                                         {1e-45F, 0.0F}}) {
    auto result = sequence_to_signal_refinement(r.move_map, signal, r.levels, s, scale, shift);
    ASSERT_FALSE(result) << scale << " " << shift;
    EXPECT_EQ(result.error().kind, alignment::core::refinement::SigMapRefineError::Kind::Normalisation)
        << result.error().message();
  }
}

// With zero iterations the map is still refined once, but no scale or shift from the iterative
// rescale is kept. The result must therefore equal the output of the rough rescale exactly, or the
// input values when that stage is off.
TEST(SequenceToSignalRefinement, ZeroIterationsRunsOnePassAndKeepsTheRoughRescale) {
  auto r = make_synthetic_read(table(), SyntheticReadOptions{});
  std::vector<float> signal(r.pod5.signal->begin(), r.pod5.signal->end());
  const float scale = 60.0F;
  const float shift = 440.0F;
  auto s = settings(WhichToRefine::Query, RefineAlgo{RefineAlgo::Viterbi{}}, 0);
  // A reference into the variant held by s. The assignment to s.rough_rescale_algo.value further
  // down replaces that alternative, so `rough` must not be used after it.
  const auto& rough = std::get<RoughRescaleAlgo::LeastSquares>(s.rough_rescale_algo.value);
  // The expected values come from calling the rough rescale directly with the same arguments. The
  // start is deliberately off, 60 * 1.3 = 78 and 440 + 50 = 490, so that the fit has something to
  // correct.
  auto expected = alignment::core::refinement::rescale::rough_rescale_lstsq(
      r.move_map, r.levels, signal, rough.quantiles, rough.clip_bases, scale * 1.3F, shift + 50.0F,
      rough.use_base_center);
  ASSERT_TRUE(expected) << expected.error().message();
  auto result = sequence_to_signal_refinement(r.move_map, signal, r.levels, s, scale * 1.3F, shift + 50.0F);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->scale, expected->scale);
  EXPECT_EQ(result->shift, expected->shift);
  expect_valid_map(result->map, r.sequence.size(), signal.size());

  s.rough_rescale_algo.value = RoughRescaleAlgo::NoRoughRescaling{};
  auto unchanged = sequence_to_signal_refinement(r.move_map, signal, r.levels, s, scale, shift);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->scale, scale);
  EXPECT_EQ(unchanged->shift, shift);
}

// Refinement moves perturbed boundaries back close to the true ones. The bound allows for
// neighbouring bases whose levels are too close to tell apart under the noise.
TEST(SigMapRefinerSynthetic, RecoversTrueBoundaries) {
  // A default-constructed RefineAlgo is the dwell-penalty variant; Viterbi has to be asked for.
  const std::vector<RefineAlgo> algos = {RefineAlgo{RefineAlgo::Viterbi{}}, RefineAlgo{}};
  for (std::uint32_t seed : {1U, 2U, 3U}) {
    for (const auto& algo : algos) {
      // One of the three seeds runs as RNA, so both read directions are covered with both
      // algorithms.
      const bool rna = seed == 2;
      SCOPED_TRACE("seed " + std::to_string(seed) + (algo.is_viterbi() ? " viterbi" : " dwell penalty") +
                   (rna ? " rna" : " dna"));
      SyntheticReadOptions o;
      o.seed = seed;
      o.rna = rna;
      auto r = make_synthetic_read(table(), o);
      auto aligned = AlignedRead::create(r.pod5, r.bam, rna);
      ASSERT_TRUE(aligned);
      ASSERT_TRUE(aligned->align_query_to_signal());
      // The map built from the move table has to equal the one the generator reports, since
      // `before` is measured on r.move_map and is meant to describe the refiner's input.
      ASSERT_EQ(*aligned->query_to_signal(), r.move_map);
      ASSERT_TRUE(aligned->align_reference_to_signal());
      ASSERT_EQ(*aligned->ref_to_signal(), r.move_map);  // an all-match CIGAR

      // Refine the quantised map from the move table (query) ...
      const auto s = settings(WhichToRefine::Both, algo);
      auto refiner = SigMapRefiner::create(table(), *aligned, s);
      ASSERT_TRUE(refiner) << refiner.error().message();
      ASSERT_TRUE(refiner->start()) << "refinement failed";
      const auto& query = *refiner->query_to_signal_refined();
      const auto& reference = *refiner->ref_to_signal_refined();
      expect_valid_map(query, r.sequence.size(), r.pod5.signal->size());
      expect_valid_map(reference, r.sequence.size(), r.pod5.signal->size());
      const double before = mean_boundary_error(r.move_map, r.true_map);
      const auto q = distinct_boundaries(query, r, 0.3F);
      const auto ref = distinct_boundaries(reference, r, 0.3F);
      // Guards the checks below: with few or no distinct boundaries, a mean error near zero would
      // prove nothing.
      ASSERT_GT(q.count, 200U);
      EXPECT_LT(q.mean_error, 0.1) << "before " << before;
      EXPECT_GT(q.exact_fraction, 0.97);
      EXPECT_LT(ref.mean_error, 0.1);
      // over all boundaries, ambiguous ones included, the map still gets much closer
      EXPECT_LT(mean_boundary_error(query, r.true_map), before / 1.5);
      // the fitted normalisation stays close to the one the signal was made with
      EXPECT_NEAR(refiner->scale_dacs_to_norm(), 60.0F, 3.0F);
      EXPECT_NEAR(refiner->shift_dacs_to_norm(), 440.0F, 3.0F);

      // ... and a map whose boundaries were moved by up to 4 samples.
      std::vector<float> signal(r.pod5.signal->begin(), r.pod5.signal->end());
      // The perturbation gets a seed of its own, derived from the read's, so each run can be
      // repeated.
      const auto perturbed = perturb_map(r.true_map, 4, seed + 100);
      const double perturbed_error = mean_boundary_error(perturbed, r.true_map);
      // Makes sure the boundaries really were moved. If the perturbation did nothing, the recovery
      // checks below would pass without any refinement.
      ASSERT_GT(perturbed_error, 1.5);
      // Calls the refinement directly, past SigMapRefiner, because the perturbed map can't come
      // from a move table. The levels and the normalisation are the true ones, so the map is the
      // only wrong input.
      auto result = sequence_to_signal_refinement(perturbed, signal, r.levels, s, 60.0F, 440.0F);
      ASSERT_TRUE(result) << result.error().message();
      expect_valid_map(result->map, r.sequence.size(), signal.size());
      const auto recovered = distinct_boundaries(result->map, r, 0.3F);
      EXPECT_LT(recovered.mean_error, 0.1) << "perturbed " << perturbed_error;
      EXPECT_GT(recovered.exact_fraction, 0.97);
    }
  }
}

// The same recovery after a round trip through a POD5 file: the synthetic read is written
// with its signal split over several chunks and read back by the POD5 reader.
TEST(SigMapRefinerSynthetic, RecoversTrueBoundariesAfterAPod5RoundTrip) {
#ifndef QUORVEL_HAVE_POD5_WRITER
  GTEST_SKIP() << "the POD5 test writer is not linked into these tests";
#else
  auto r = make_synthetic_read(table(), SyntheticReadOptions{});
  pod5::testing::ReadWithSignal rws{r.pod5, *r.pod5.signal};
  // The samples were passed on as the second member above. Clearing the read's own signal leaves
  // that member as their only source, and it has to happen after the initialiser has read them.
  rws.read.signal.reset();
  pod5::testing::FileLayout layout;
  layout.chunk_samples = 700;
  // Declared before the opened file, so it is destroyed after it.
  pod5::testing::TempDir dir;
  const auto path = dir.file("synthetic.pod5", pod5::testing::build_pod5({rws}, layout));
  auto file = pod5::Pod5File::open(path);
  ASSERT_TRUE(file) << file.error().message();
  auto read = file->get(r.pod5.read_id);
  ASSERT_TRUE(read) << read.error().message();
  // Signal and calibration have to come back unchanged before anything is refined. A failure here
  // points to the file round trip, a later one to the refinement.
  ASSERT_EQ(read->signal, r.pod5.signal);
  ASSERT_EQ(read->calibration_scale, r.pod5.calibration_scale);
  ASSERT_EQ(read->calibration_offset, r.pod5.calibration_offset);

  auto aligned = AlignedRead::create(*read, r.bam, false);
  ASSERT_TRUE(aligned) << aligned.error().message();
  ASSERT_TRUE(aligned->align_query_to_signal());
  const auto s = settings(WhichToRefine::Query);
  auto refiner = SigMapRefiner::create(table(), *aligned, s);
  ASSERT_TRUE(refiner) << refiner.error().message();
  ASSERT_TRUE(refiner->start());
  const auto q = distinct_boundaries(*refiner->query_to_signal_refined(), r, 0.3F);
  EXPECT_LT(q.mean_error, 0.1);
  EXPECT_GT(q.exact_fraction, 0.97);
#endif
}

// Real reads: every read of the direct-RNA files gets query and reference maps that hold
// one entry more than their sequence, never decrease and stay inside the trimmed signal,
// before and after refinement.
TEST(SigMapRefinerRealData, Rna002MapsKeepTheirInvariants) {
  QUORVEL_REQUIRE_SHARED_FILE(table_path, "rna002/rna002_5mer_levels_v1.txt");
  auto kmers = KmerTable::create(table_path);
  ASSERT_TRUE(kmers) << kmers.error().message();
  // The loop variable is a std::string so that "rna002/" + name concatenates; with a const char*
  // the expression wouldn't compile.
  for (const std::string name : {"wt1", "kd2"}) {
    SCOPED_TRACE(name);
    QUORVEL_REQUIRE_SHARED_FILE(pod5_path, "rna002/" + name + ".pod5");
    QUORVEL_REQUIRE_SHARED_FILE(bam_path, "rna002/" + name + ".bam");
    // The lambda returns void, which the ASSERT macros need. A failing ASSERT leaves only this
    // callback, not the whole test, though the test is still marked as failed.
    auto count = alignment_testing::for_each_read_with_record(
        pod5_path, bam_path, [&](pod5::Pod5Read& read, const alignment::core::loader::BamRead& bam_read) {
          SCOPED_TRACE(read.read_id_string());
          auto aligned = alignment_testing::aligned_with_valid_maps(read, bam_read, true);
          if (!aligned) return;
          // Map entries count from the start of the trimmed signal, so this length, not that of
          // the raw signal, is their upper limit.
          const std::uint64_t len = aligned->trimmed_signal_len();

          for (const auto& algo : {RefineAlgo{RefineAlgo::Viterbi{}}, RefineAlgo{}}) {
            auto s = settings(WhichToRefine::Both, algo);
            // Uses Theil-Sen for the iterative rescale, which the synthetic tests don't cover. The
            // rough rescale stays at least squares.
            s.rescale_algo.value = RescaleAlgo::TheilSen{};
            auto refiner = SigMapRefiner::create(*kmers, *aligned, s);
            ASSERT_TRUE(refiner) << refiner.error().message();
            auto started = refiner->start();
            ASSERT_TRUE(started) << started.error().message();
            expect_valid_map(*refiner->query_to_signal_refined(), bam_read.query_sequence.size(), len);
            // Dereferencing reference_seq is fine at this point: with Both, start() fails when the
            // sequence is missing, and it has just succeeded.
            expect_valid_map(*refiner->ref_to_signal_refined(), bam_read.reference_seq->size(), len);
            // Real reads have no known true normalisation to compare with, so the fit is only
            // required to be finite.
            EXPECT_TRUE(std::isfinite(refiner->scale_dacs_to_norm()));
            EXPECT_TRUE(std::isfinite(refiner->shift_dacs_to_norm()));
          }
        });
    ASSERT_TRUE(count) << count.error();
    // Every read has a record.
    EXPECT_EQ(*count, 6U);
  }
}

}  // namespace
