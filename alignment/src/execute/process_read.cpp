/*
 * Turns one read and its BAM record into an output record through a fixed chain of steps. The
 * signal is aligned to the query first, then to the reference if asked for, and the refiner starts
 * from those maps. The first step that fails ends the call with a text that names the read.
 * Refined positions count from the start of the trimmed signal, so they are moved by the trim
 * offset before they go into the record.
 */
#include "execute/process_read.hpp"

#include <fmt/format.h>

#include "alignment/core/alignment/aligned_read.hpp"
#include "alignment/core/refinement/sig_map_refiner.hpp"

namespace alignment::execute {

namespace {

// Every entry plus the trim offset; an entry that would pass the 64-bit range is kept at
// the maximum (no run comes near it).
std::optional<OutputData::Map> shifted(const std::optional<std::vector<std::uint64_t>>& map, std::uint64_t offset) {
  // An absent map stays absent, which is not the same as an empty map in the record.
  if (!map) return std::nullopt;
  OutputData::Map out(map->size());
  for (std::size_t i = 0; i < map->size(); ++i) {
    const std::uint64_t v = (*map)[i];
    // The test subtracts instead of adding, because v + offset could wrap before it was compared.
    // With offset 100, entry 5 becomes 105.
    out[i] = v > UINT64_MAX - offset ? UINT64_MAX : v + offset;
  }
  return out;
}

}  // namespace

std::expected<OutputData, std::string> process_read(pod5::Pod5Read& read, const core::loader::BamRead& bam_read,
                                                    const std::string& read_id, bool rna,
                                                    const core::refinement::KmerTable& kmer_table,
                                                    const RefineSettings& settings,
                                                    const OutputConfig& output_config,
                                                    core::refinement::refinement_core::RefinementWorkspace& workspace) {
  auto aligned = core::alignment::AlignedRead::create(read, bam_read, rna);
  if (!aligned) {
    return std::unexpected(
        fmt::format("Failed to set up aligned read for {}: {}", read_id, aligned.error().message()));
  }
  // Runs for every alignment type, Reference included, so a failed query alignment ends the read
  // even when no query map is wanted.
  if (auto q = aligned->align_query_to_signal(); !q) {
    return std::unexpected(fmt::format("Query to sequence alignment failed for {}: {}", read_id, q.error().message()));
  }
  const WhichToAlign type = output_config.alignment_type;
  if (type != WhichToAlign::Query) {
    // Checked after the query alignment, so an unmapped read that also fails there reports the
    // query error.
    if (!bam_read.mapped) {
      return std::unexpected(
          fmt::format("Reference to sequence alignment not possible for {}: Read is unmapped.", read_id));
    }
    if (auto r = aligned->align_reference_to_signal(); !r) {
      return std::unexpected(
          fmt::format("Reference to sequence alignment failed for {}: {}", read_id, r.error().message()));
    }
  }
  auto refiner = core::refinement::SigMapRefiner::create(kmer_table, *aligned, settings, workspace);
  if (!refiner) {
    return std::unexpected(
        fmt::format("Failed to initialize signal mapping refiner for {}: {}", read_id, refiner.error().message()));
  }
  if (auto started = refiner->start(); !started) {
    return std::unexpected(fmt::format("Mapping refinement failed for {}: {}", read_id, started.error().message()));
  }
  const std::uint64_t offset = aligned->trim_offset();
  std::optional<OutputData::Map> query_map;
  std::optional<OutputData::Map> ref_map;
  // A map that was not asked for stays nullopt, and with Both the two maps get the same offset.
  if (type != WhichToAlign::Reference) query_map = shifted(refiner->query_to_signal_refined(), offset);
  if (type != WhichToAlign::Query) ref_map = shifted(refiner->ref_to_signal_refined(), offset);
  return OutputData::create(output_config, read_id, std::move(query_map), std::move(ref_map), *refiner);
}

}  // namespace alignment::execute
