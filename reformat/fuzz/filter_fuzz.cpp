// libFuzzer target: the data filters of reformat and their hits. The first byte chooses the
// source: region strings, positions of interest or motifs (one per line of the rest), or a
// BED file or a motif FASTA file (the rest, read from a file in memory). A filter that builds
// is applied to synthetic rows: reads spanning each stored region (and a base past it on
// either side) for region filters, a sequence holding every motif for motif filters. Every
// hit must lie on its read: a region hit inside the read's span, a motif hit on the motif's
// bases.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fuzz_input.hpp"
#include "reformat/core/filter.hpp"
#include "reformat/core/records.hpp"

namespace {

using reformat::core::Row;
using reformat::core::filter::Filter;
using reformat::core::filter::MatchedFilterInfo;
using reformat::core::filter::Motifs;
using reformat::core::filter::ReferenceRegions;
using reformat::execute::config::FilterSource;

// Reads longer than this are not built (a region may cover a whole chromosome).
constexpr std::uint64_t kMaxReadLength = 1 << 14;
constexpr std::size_t kMaxLines = 32;

std::vector<std::string> lines_of(quorvel_fuzz::FuzzInput& input) {
  std::vector<std::string> lines;
  while (!input.empty() && lines.size() < kMaxLines) lines.emplace_back(input.text_until('\n'));
  return lines;
}

std::optional<std::vector<MatchedFilterInfo>> hits_of(const Filter& filter, const Row& row) {
  auto hits = filter.hits(row);
  if (!hits) std::abort();  // every synthetic row carries what its filter needs
  if (*hits && (*hits)->empty()) std::abort();
  (void)reformat::core::filter::debug_hits(hits->value_or(std::vector<MatchedFilterInfo>{}));
  return *hits;
}

void check_region_hits(const Filter& filter, const ReferenceRegions& regions) {
  for (const auto& [name, list] : regions.regions()) {
    for (const auto& region : list) {
      if (region.end - region.start > kMaxReadLength || region.end == UINT64_MAX) continue;
      // A read of the region with one more base on each side where there is room.
      const std::uint64_t start = region.start == 0 ? 0 : region.start - 1;
      const std::uint64_t length = region.end + 1 - start;
      auto row = Row::create({}, {}, std::string(length, 'A'), {}, name, start + 1);
      if (!row || !row->reference_region) std::abort();
      const auto hits = hits_of(filter, *row);
      if (!hits) std::abort();  // the region itself lies on the read
      for (const auto& hit : *hits) {
        if (hit.start_index > hit.end_index || hit.end_index > length) std::abort();
      }
    }
  }
}

void check_motif_hits(const Filter& filter, const Motifs& motifs) {
  std::string sequence;
  for (const auto& motif : motifs.motifs()) {
    if (sequence.size() + motif.sequence.size() > kMaxReadLength) break;
    sequence += motif.sequence;
  }
  if (sequence.empty()) return;
  auto row = Row::create({}, {}, sequence, {}, std::nullopt, std::nullopt);
  if (!row) std::abort();
  const auto hits = hits_of(filter, *row);
  if (!hits) std::abort();
  for (const auto& hit : *hits) {
    if (hit.start_index >= hit.end_index || hit.end_index > sequence.size()) std::abort();
    const std::string_view bases = std::string_view(sequence).substr(hit.start_index, hit.end_index - hit.start_index);
    bool found = false;
    for (const auto& motif : motifs.motifs()) found = found || (motif.name == hit.matched_element_name && motif.sequence == bases);
    if (!found) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static quorvel_fuzz::MemoryFile file("filter");
  quorvel_fuzz::FuzzInput input(data, size);
  FilterSource source;
  switch (input.byte() % 5) {
    case 0:
      source.value = FilterSource::RefRegions{lines_of(input)};
      break;
    case 1:
      source.value = FilterSource::PositionsOfInterest{lines_of(input)};
      break;
    case 2:
      source.value = FilterSource::Motifs{lines_of(input)};
      break;
    case 3:
      source.value = FilterSource::BedFile{file.write(input.rest())};
      break;
    default:
      source.value = FilterSource::MotifsFile{file.write(input.rest())};
      break;
  }
  auto filter = Filter::from_filter_source(source);
  if (!filter) {
    (void)filter.error().message();
    return 0;
  }
  (void)filter->equal_lengths();
  if (const auto* regions = std::get_if<ReferenceRegions>(&filter->value())) {
    check_region_hits(*filter, *regions);
  } else {
    check_motif_hits(*filter, std::get<Motifs>(filter->value()));
  }
  return 0;
}
