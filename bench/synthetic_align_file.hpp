#pragma once
// Align output files for the reading benchmarks, written by align's own Parquet writer
// (output level 3, query alignment): a random read id, a random sequence, a sequence-to-signal
// map with dwells of 6 to 16 samples per base and a signal of one level per base plus noise,
// like a refined read. Seeded, so a file is the same on every run.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "alignment/execute/config.hpp"
#include "alignment/execute/output/output_data.hpp"
#include "alignment/execute/output/output_writer_arrow.hpp"

namespace quorvel_bench {

struct SyntheticAlignFile {
  std::uint64_t reads = 1000;
  std::uint64_t bases_per_read = 6000;
  std::uint64_t records_per_row_group = 4000;  // align's output batch size
  std::uint64_t seed = 1;
};

// The number of samples the file's signals hold, or an error text.
inline std::string write_synthetic_align_file(const std::filesystem::path& path, const SyntheticAlignFile& spec,
                                              std::uint64_t* samples_written = nullptr) {
  using namespace alignment;
  const execute::OutputConfig config{execute::WhichToAlign::Query, true, true};
  auto writer = OutputWriterArrow::create(path, true, spec.records_per_row_group, config);
  if (!writer) return writer.error().message();
  std::uint64_t state = spec.seed * 0x9E3779B97F4A7C15ULL + 1;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::vector<std::int16_t> levels(1024);
  for (auto& level : levels) level = static_cast<std::int16_t>(450 + next() % 300);
  std::uint64_t samples = 0;
  for (std::uint64_t r = 0; r < spec.reads; ++r) {
    OutputData record;
    record.variant = OutputVariant::QueryWithSeqAndSig;
    char id[40];
    std::snprintf(id, sizeof id, "%08llx-%04llx-4%03llx-8%03llx-%012llx",
                  static_cast<unsigned long long>(next() & 0xFFFFFFFFULL),
                  static_cast<unsigned long long>(next() & 0xFFFFULL), static_cast<unsigned long long>(next() & 0xFFFULL),
                  static_cast<unsigned long long>(next() & 0xFFFULL),
                  static_cast<unsigned long long>(next() & 0xFFFFFFFFFFFFULL));
    record.read_id = id;
    std::string sequence(spec.bases_per_read, 'A');
    std::vector<std::uint64_t> map(spec.bases_per_read + 1);
    std::vector<std::int16_t> signal;
    signal.reserve(spec.bases_per_read * 12);
    std::uint32_t kmer = 0;
    for (std::uint64_t b = 0; b < spec.bases_per_read; ++b) {
      const std::uint64_t base = next() % 4;
      sequence[b] = "ACGT"[base];
      kmer = ((kmer << 2) | static_cast<std::uint32_t>(base)) & 1023u;
      map[b] = signal.size();
      const std::uint64_t dwell = 6 + next() % 11;
      for (std::uint64_t s = 0; s < dwell; ++s) {
        signal.push_back(static_cast<std::int16_t>(levels[kmer] + static_cast<std::int16_t>(next() % 41) - 20));
      }
    }
    map[spec.bases_per_read] = signal.size();
    samples += signal.size();
    record.query_to_signal = std::move(map);
    record.query_sequence = std::move(sequence);
    record.signal = std::move(signal);
    if (auto written = writer->write_record(std::move(record)); !written) return written.error().message();
  }
  if (auto done = writer->finalize(); !done) return done.error().message();
  if (auto committed = writer->commit(); !committed) return committed.error().message();
  if (samples_written != nullptr) *samples_written = samples;
  return {};
}

}  // namespace quorvel_bench
