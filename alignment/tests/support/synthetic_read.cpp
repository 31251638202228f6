/*
 * Builds test reads whose base boundaries are known, and tools to disturb and compare such
 * boundaries. A generated level table gives each base of a random sequence its level; random
 * dwells give the true map, from which both the move table and the raw signal are derived.
 * Everything is laid out in sequencing direction first, and only the stored moves and signal are
 * turned round for RNA. Seeded generators drive all random draws.
 */
#include "support/synthetic_read.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>

#include "pod5_reader_api/uuid.hpp"

namespace alignment_testing {

using alignment::core::refinement::KmerTable;

KmerTable make_kmer_table(std::uint64_t k, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> level(0.0F, 1.0F);
  std::ostringstream text;
  const std::uint64_t count = 1ULL << (2 * k);
  static constexpr char kBases[] = {'A', 'C', 'G', 'T'};
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string kmer(k, 'A');
    // The lowest two bits of i pick the last base, so k-mers come out in alphabetical order: for k
    // = 3, i = 6 gives ACG.
    for (std::uint64_t j = 0; j < k; ++j) kmer[k - 1 - j] = kBases[(i >> (2 * j)) & 3U];
    text << kmer << '\t' << level(rng) << '\n';
  }
  std::istringstream in(text.str());
  auto table = KmerTable::from_stream(in, "synthetic_kmer_table.txt");
  if (!table) throw std::runtime_error("synthetic k-mer table: " + table.error().message());
  return std::move(*table);
}

SyntheticRead make_synthetic_read(const KmerTable& table, const SyntheticReadOptions& o) {
  if (o.stride <= 0 || o.min_dwell < static_cast<std::uint64_t>(o.stride) || o.max_dwell < o.min_dwell ||
      o.n_bases < table.k()) {
    throw std::invalid_argument("synthetic read options");
  }
  // Sequence, dwells and noise draw from this one generator in that order; an added or moved draw
  // changes the reads that existing seeds give.
  std::mt19937 rng(o.seed);
  std::uniform_int_distribution<int> base(0, 3);
  std::uniform_int_distribution<std::uint64_t> dwell(o.min_dwell, o.max_dwell);
  std::normal_distribution<float> noise(0.0F, o.noise_sd);
  static constexpr char kBases[] = {'A', 'C', 'G', 'T'};
  const auto stride = static_cast<std::uint64_t>(o.stride);

  SyntheticRead r;
  r.sequence.resize(o.n_bases);
  for (auto& c : r.sequence) c = kBases[base(rng)];
  auto levels = table.extract_levels(r.sequence);
  if (!levels) throw std::runtime_error("synthetic levels: " + levels.error().message());
  r.levels = *levels;

  r.true_map.push_back(0);
  for (std::uint64_t i = 0; i < o.n_bases; ++i) r.true_map.push_back(r.true_map.back() + dwell(rng));
  // Pad the last base so the signal is a whole number of move steps.
  const std::uint64_t rest = r.true_map.back() % stride;
  // With stride 5 and a sum of 3308, the last base gains 2 samples, so it can exceed max_dwell.
  if (rest != 0) r.true_map.back() += stride - rest;
  const std::uint64_t samples = r.true_map.back();

  // Moves: the step in which each base starts in the stored signal (dwell >= stride keeps
  // them distinct). For RNA base i is stored at [S - true[i+1], S - true[i]), last base first.
  std::vector<bool> moves(samples / stride, false);
  for (std::uint64_t i = 0; i < o.n_bases; ++i) {
    const std::uint64_t stored_start = o.rna ? samples - r.true_map[i + 1] : r.true_map[i];
    moves[stored_start / stride] = true;
  }
  std::vector<std::uint64_t> stored_map;
  for (std::size_t j = 0; j < moves.size(); ++j) {
    if (moves[j]) stored_map.push_back(j * stride);
  }
  stored_map.push_back(samples);
  r.move_map = stored_map;
  // Mirroring restores sequencing direction, but the rounding then goes up instead of down. With
  // stride 5 and 30 samples, a true boundary at 13 becomes 10 for DNA; for RNA it is stored at 17,
  // rounded to 15 and mirrored to 15.
  if (o.rna) {
    const std::size_t n = stored_map.size() - 1;
    for (std::size_t k = 0; k <= n; ++k) r.move_map[k] = samples - stored_map[n - k];
  }

  // Inverts the calibration and the normalisation together. The default options give scale 60 and
  // shift 440, so level 0.5 without noise is stored as 470.
  const float inv = 1.0F / o.calibration_scale;
  const float scale = o.sd * inv;
  const float shift = inv * o.sm - o.calibration_offset;
  std::vector<std::int16_t> signal(samples);
  for (std::uint64_t i = 0; i < o.n_bases; ++i) {
    for (std::uint64_t t = r.true_map[i]; t < r.true_map[i + 1]; ++t) {
      const float raw = (r.levels[i] + noise(rng)) * scale + shift;
      // Clamping must come before the cast, since converting a float outside the 16-bit range is
      // undefined.
      const float clamped = std::clamp(std::round(raw), -32768.0F, 32767.0F);
      signal[t] = static_cast<std::int16_t>(clamped);
    }
  }

  if (o.rna) std::reverse(signal.begin(), signal.end());

  auto id = pod5::uuid::parse(o.read_id);
  if (!id) throw std::invalid_argument("synthetic read id");
  r.pod5.read_id = *id;
  r.pod5.num_samples = samples;
  r.pod5.calibration_scale = o.calibration_scale;
  r.pod5.calibration_offset = o.calibration_offset;
  r.pod5.signal = std::move(signal);

  auto& b = r.bam;
  b.read_id = o.read_id;
  b.query_sequence = r.sequence;
  b.query_length = o.n_bases;
  b.stride = o.stride;
  b.moves = std::move(moves);
  b.sm = o.sm;
  b.sd = o.sd;
  b.mapped = true;
  b.is_reverse = false;
  b.reference_name = "synthetic";
  b.reference_start = 1;
  b.reference_len = o.n_bases;
  b.cigar = std::vector<alignment::core::loader::CigarOp>{{alignment::core::loader::CigarKind::M, o.n_bases}};
  b.reference_seq = r.sequence;
  return r;
}

std::vector<std::uint64_t> perturb_map(const std::vector<std::uint64_t>& map, std::uint64_t max_shift,
                                       std::uint32_t seed) {
  std::mt19937 rng(seed);
  const auto m = static_cast<std::int64_t>(max_shift);
  std::uniform_int_distribution<std::int64_t> delta(-m, m);
  std::vector<std::uint64_t> out = map;
  if (map.size() < 3) return out;
  for (std::size_t i = 1; i + 1 < map.size(); ++i) {
    // The lower bound uses the boundary already moved, the upper one the next boundary before its
    // move. For 0, 10, 20 a shift of +15 is cut to 19. Repeated input entries can put lo above hi,
    // which std::clamp does not allow, hence the max below.
    const auto lo = static_cast<std::int64_t>(out[i - 1]) + 1;
    const auto hi = static_cast<std::int64_t>(map[i + 1]) - 1;
    auto v = static_cast<std::int64_t>(map[i]) + delta(rng);
    v = std::clamp(v, lo, std::max(lo, hi));
    out[i] = static_cast<std::uint64_t>(v);
  }
  return out;
}

double mean_boundary_error(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  // Infinity makes maps that cannot be compared exceed any finite error limit.
  if (a.size() != b.size() || a.size() < 3) return std::numeric_limits<double>::infinity();
  double sum = 0.0;
  for (std::size_t i = 1; i + 1 < a.size(); ++i) {
    sum += std::abs(static_cast<double>(a[i]) - static_cast<double>(b[i]));
  }
  return sum / static_cast<double>(a.size() - 2);
}

}  // namespace alignment_testing
