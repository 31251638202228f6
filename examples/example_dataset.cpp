/*
 * Generates matching k-mer table, BAM and POD5 files from one seed. The table is written first and
 * loaded back through KmerTable, because the synthetic signals are built from its levels. One loop
 * then makes the BAM record and the POD5 read of each synthetic read together, giving both the
 * same read id, and the files are written once the loop is done. Two separate helpers write a POD5
 * file for given ids and list the record names of a BAM file.
 */
#include "example_dataset.hpp"

#include <htslib/sam.h>

#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "alignment/core/refinement/kmer_table.hpp"
#include "support/pod5_writer.hpp"
#include "support/bam_writer.hpp"
#include "support/synthetic_read.hpp"

namespace quorvel_examples {

namespace {

constexpr std::uint64_t kK = 5;
constexpr char kBases[] = "ACGT";

// Every 5-mer with a level from a seeded standard normal distribution.
void write_kmer_table(const std::filesystem::path& path, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> level(0.0F, 1.0F);
  std::ofstream out(path, std::ios::trunc);
  for (std::uint64_t code = 0; code < (1u << (2 * kK)); ++code) {
    std::string kmer(kK, 'A');
    // Two bits per base, the lowest pair for the last letter: code 6 is binary 01 10 and gives
    // AAACG. The 1024 codes therefore come out in alphabetical order.
    for (std::uint64_t i = 0; i < kK; ++i) kmer[kK - 1 - i] = kBases[(code >> (2 * i)) & 3u];
    out << kmer << '\t' << fmt::format("{:.6f}", level(rng)) << '\n';
  }
  // A stream keeps its error state, so this one check also catches a failed open.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A version-4 style UUID text from a counter and the seed.
std::string read_id_for(std::uint64_t n, std::uint32_t seed) {
  // Seed 7 and counter 1 give 00000007-0000-4000-8000-000000000001. The last group holds the low
  // 48 bits of the counter, which keeps ids distinct within a dataset.
  return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", seed, (n >> 48) & 0xFFFF, (n >> 36) & 0xFFF,
                     (n >> 24) & 0xFFF, n & 0xFFFFFFFFFFFFull);
}

pod5::testing::ReadWithSignal pod5_read(std::uint32_t n, pod5::Pod5Read read, std::vector<std::int16_t> samples) {
  auto r = pod5::testing::synthetic_read(n, 0);
  r.read.read_id = read.read_id;
  r.read.calibration_offset = read.calibration_offset;
  r.read.calibration_scale = read.calibration_scale;
  // Taken before the move on the next line empties `samples`.
  r.read.num_samples = samples.size();
  r.samples = std::move(samples);
  return r;
}

}  // namespace

ExampleDataset write_example_dataset(const std::filesystem::path& dir, const ExampleOptions& options) {
  std::filesystem::create_directories(dir);
  ExampleDataset data;
  data.kmer_table = dir / "kmer_levels.txt";
  data.bam = dir / "reads.bam";
  write_kmer_table(data.kmer_table, options.seed);
  auto table = alignment::core::refinement::KmerTable::create(data.kmer_table);
  if (!table) throw std::runtime_error("cannot load the generated k-mer table: " + table.error().message());

  std::vector<alignment_testing::TestRecord> records;
  // Starts with one empty group so that files.back() is valid for the first read.
  std::vector<std::vector<pod5::testing::ReadWithSignal>> files(1);
  const std::uint64_t per_file = options.reads_per_pod5 == 0 ? options.n_reads : options.reads_per_pod5;
  for (std::uint64_t i = 0; i < options.n_reads; ++i) {
    alignment_testing::SyntheticReadOptions o;
    o.n_bases = options.n_bases;
    // Unsigned arithmetic, so a large seed wraps around. The factor keeps the read seeds of
    // neighbouring dataset seeds apart below 7919 reads: seed 7 starts at 55433, seed 8 at 63352.
    o.seed = options.seed * 7919u + static_cast<std::uint32_t>(i);
    o.read_id = read_id_for(i, options.seed);
    auto synthetic = alignment_testing::make_synthetic_read(*table, o);

    std::vector<std::int8_t> moves;
    moves.reserve(synthetic.bam.moves.size());
    for (bool m : synthetic.bam.moves) moves.push_back(m ? 1 : 0);
    alignment_testing::AuxBuilder aux;
    aux.basecall(static_cast<std::int8_t>(synthetic.bam.stride), moves, synthetic.bam.sm, synthetic.bam.sd)
        .str("MD", std::to_string(options.n_bases));
    alignment_testing::TestRecord record;
    record.name = o.read_id;
    record.flag = 0;
    record.tid = 0;
    record.pos = 0;
    record.seq = synthetic.sequence;
    record.cigar = fmt::format("{}M", options.n_bases);
    record.aux = aux.bytes();
    records.push_back(std::move(record));

    data.read_ids.push_back(o.read_id);
    data.total_samples += synthetic.pod5.signal->size();
    // A new group is opened when a further read arrives, not when one fills up, so six reads at
    // three per file give two files and no empty third.
    if (files.back().size() == per_file) files.emplace_back();
    // The signal is taken out in its own statement, because the next one moves synthetic.pod5 as
    // well and the order in which arguments are evaluated is not fixed.
    auto samples = std::move(*synthetic.pod5.signal);
    files.back().push_back(pod5_read(static_cast<std::uint32_t>(i), std::move(synthetic.pod5), std::move(samples)));
  }
  alignment_testing::write_bam(data.bam, {{"synthetic", static_cast<std::uint32_t>(options.n_bases)}}, records);
  for (std::size_t f = 0; f < files.size(); ++f) {
    const auto path = dir / fmt::format("reads_{}.pod5", f);
    pod5::testing::write_file(path, pod5::testing::build_pod5(files[f]));
    data.pod5.push_back(path);
  }
  return data;
}

void write_pod5_for_ids(const std::filesystem::path& path, const std::vector<std::string>& read_ids,
                        std::size_t samples_per_read) {
  std::vector<pod5::testing::ReadWithSignal> reads;
  for (std::size_t i = 0; i < read_ids.size(); ++i) {
    auto r = pod5::testing::synthetic_read(static_cast<std::uint32_t>(i), samples_per_read);
    auto id = pod5::uuid::parse(read_ids[i]);
    if (!id) throw std::runtime_error("not a read id: " + read_ids[i]);
    r.read.read_id = *id;
    reads.push_back(std::move(r));
  }
  pod5::testing::write_file(path, pod5::testing::build_pod5(reads));
}

std::vector<std::string> bam_record_names(const std::filesystem::path& bam) {
  auto close_file = [](samFile* f) { hts_close(f); };
  std::unique_ptr<samFile, decltype(close_file)> file(sam_open(bam.c_str(), "r"), close_file);
  if (!file) throw std::runtime_error("cannot open " + bam.string());
  std::unique_ptr<sam_hdr_t, void (*)(sam_hdr_t*)> header(sam_hdr_read(file.get()), sam_hdr_destroy);
  if (!header) throw std::runtime_error("cannot read the header of " + bam.string());
  std::unique_ptr<bam1_t, void (*)(bam1_t*)> record(bam_init1(), bam_destroy1);
  std::vector<std::string> names;
  int r = 0;
  while ((r = sam_read1(file.get(), header.get(), record.get())) >= 0) names.emplace_back(bam_get_qname(record.get()));
  // sam_read1 returns -1 at the normal end of the file and lower values on errors, so a truncated
  // file throws instead of giving a short list.
  if (r < -1) throw std::runtime_error("cannot read " + bam.string());
  return names;
}

}  // namespace quorvel_examples
