/*
 * Turns a filter setting into either reference regions or motifs and reports where a read matches
 * them. Region strings, positions and BED lines are checked, converted to 0-based half-open
 * intervals, gathered in a RegionCollector and moved into ReferenceRegions. Motifs come from a
 * list or a file with '>' headers and are stored in one normalised spelling. Filter holds one of
 * the two kinds behind the same calls: hits gives start and end indices relative to the read, and
 * equal_lengths tells whether the targets share one length.
 */
#include "reformat/core/filter.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "core/filter/line_reader.hpp"
#include "helper/display.hpp"
#include "helper/parse.hpp"

namespace reformat::core::filter {

using error::core::FilterError;
using error::core::MotifError;
using error::core::MotifsError;
using error::core::ReferenceRegionError;
using error::core::ReferenceRegionsError;
using execute::config::FilterSource;

namespace {

// Tests plain ASCII bytes without a locale, so the bytes of a multi-byte UTF-8 character never
// count as space.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The returned views point into line, so that text must outlive them unchanged. A run of spaces is
// one separator: " a  b " gives "a" and "b".
std::vector<std::string_view> split_whitespace(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t begin = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > begin) fields.push_back(line.substr(begin, i - begin));
  }
  return fields;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Stores regions per reference name, in input order.
class RegionCollector {
 public:
  // Expects a half-open interval with start below end. The three builders check this before
  // calling, so end - start cannot wrap.
  void add(std::string name, std::uint64_t start, std::uint64_t end) {
    if (!first_length_) first_length_ = end - start;
    regions_[name].push_back(ReferenceRegion{name, start, end});
  }
  std::unordered_map<std::string, std::vector<ReferenceRegion>> regions_;
  // Length of the first region in input order; the map's iteration order is unspecified, so it
  // could not be recovered from there later.
  std::optional<std::uint64_t> first_length_;
};

// Reads "name:start-end" as 1-based inclusive. Only start is shifted, because an inclusive 1-based
// end equals an exclusive 0-based one: "chr1:3-7" becomes [2, 7), 5 bases.
std::expected<void, ReferenceRegionsError> from_region_strings(const std::vector<std::string>& values,
                                                              RegionCollector& out) {
  for (const auto& value : values) {
    auto parsed = ReferenceRegion::parse_string(value);
    if (!parsed) return std::unexpected(ReferenceRegionsError::region(std::move(parsed.error())));
    auto& [name, start, end] = *parsed;
    // Must come before the start - 1 below, which would wrap to the largest 64-bit value for 0.
    if (start == 0) return std::unexpected(ReferenceRegionsError::region(ReferenceRegionError::sam_style_zero()));
    if (end < start) {
      return std::unexpected(ReferenceRegionsError::region(ReferenceRegionError::invalid_string_coordinates(start, end)));
    }
    out.add(std::move(name), start - 1, end);
  }
  return {};
}

// Reuses the region syntax, but the number after '-' is a half width around the 1-based site:
// "chr1:5-2" becomes [2, 7), the site plus two bases on either side.
std::expected<void, ReferenceRegionsError> from_positions(const std::vector<std::string>& values,
                                                          RegionCollector& out) {
  for (const auto& value : values) {
    auto parsed = ReferenceRegion::parse_string(value);
    if (!parsed) return std::unexpected(ReferenceRegionsError::region(std::move(parsed.error())));
    auto& [name, site, half] = *parsed;
    if (site == 0) return std::unexpected(ReferenceRegionsError::region(ReferenceRegionError::sam_style_zero()));
    if (half > std::numeric_limits<std::uint64_t>::max() - site) {
      return std::unexpected(ReferenceRegionsError::region(ReferenceRegionError::coordinate_overflow(site, half)));
    }
    // Clips at the start of the reference, so a window there is shorter than 2 * half + 1: site 2
    // with half 5 gives [0, 7), 7 bases rather than 11.
    const std::uint64_t start = half >= site ? 0 : site - 1 - half;
    out.add(std::move(name), start, site + half);
  }
  return {};
}

// BED coordinates are already 0-based and half-open, so they are stored unshifted. Columns after
// the third are ignored, and an empty interval (start equal to end) is an error.
std::expected<void, ReferenceRegionsError> from_bed_file(const std::filesystem::path& path, RegionCollector& out) {
  auto reader = detail::LineReader::open(path);
  if (!reader) return std::unexpected(ReferenceRegionsError::io(reader.error()));
  while (true) {
    auto line = reader->next_line();
    if (!line) return std::unexpected(ReferenceRegionsError::io(line.error()));
    if (!*line) break;
    const std::string& text = **line;
    if (text.starts_with('#') || trim(text).empty()) continue;
    const auto fields = split_whitespace(text);
    if (fields.size() < 3) return std::unexpected(ReferenceRegionsError::invalid_bed_line(text));
    const auto start = helper::parse::parse_u64(fields[1]);
    const auto end = helper::parse::parse_u64(fields[2]);
    if (!start || !end) return std::unexpected(ReferenceRegionsError::bed_parse());
    if (*start >= *end) {
      return std::unexpected(ReferenceRegionsError::region(ReferenceRegionError::invalid_bed_coordinates(*start, *end)));
    }
    out.add(std::string(fields[0]), *start, *end);
  }
  return {};
}

}  // namespace

std::string MatchedFilterInfo::debug() const {
  return "MatchedFilterInfo { matched_element_name: " + helper::display::debug_str(matched_element_name) +
         ", start_index: " + std::to_string(start_index) + ", end_index: " + std::to_string(end_index) + " }";
}

std::string debug_hits(const std::vector<MatchedFilterInfo>& hits) { return helper::display::debug_list(hits); }

// ---------------------------------------------------------------- reference regions

std::expected<ReferenceRegions, ReferenceRegionsError> ReferenceRegions::from_filter_source(
    const FilterSource& source) {
  RegionCollector collector;
  std::expected<void, ReferenceRegionsError> built;
  if (const auto* regions = std::get_if<FilterSource::RefRegions>(&source.value)) {
    built = from_region_strings(regions->regions, collector);
  } else if (const auto* bed = std::get_if<FilterSource::BedFile>(&source.value)) {
    built = from_bed_file(bed->path, collector);
  } else if (const auto* positions = std::get_if<FilterSource::PositionsOfInterest>(&source.value)) {
    built = from_positions(positions->positions, collector);
  } else {
    return std::unexpected(ReferenceRegionsError::motif_source());
  }
  if (!built) return std::unexpected(std::move(built.error()));
  ReferenceRegions result;
  result.regions_ = std::move(collector.regions_);
  result.first_length_ = collector.first_length_;
  return result;
}

// Returns the regions wholly inside span; partial overlaps are left out. For span [100, 200) and
// region [110, 120) the indices are 10 to 20 on a forward read and 80 to 90 on a reverse one,
// which is counted from the high end of the span.
std::vector<MatchedFilterInfo> ReferenceRegions::hits(const ReferenceRegion& span, bool is_reverse) const {
  std::vector<MatchedFilterInfo> result;
  const auto found = regions_.find(span.name);
  if (found == regions_.end()) return result;
  for (const auto& region : found->second) {
    if (region.start >= span.start && region.end <= span.end) {
      const std::uint64_t start_index = is_reverse ? span.end - region.end : region.start - span.start;
      const std::uint64_t end_index = is_reverse ? span.end - region.start : region.end - span.start;
      // The label goes back to 1-based inclusive form, so [2, 7) on chr1 reads "chr1:3-7".
      result.push_back(MatchedFilterInfo{region.name + ":" + std::to_string(region.start + 1) + "-" +
                                             std::to_string(region.end),
                                         start_index, end_index});
    }
  }
  return result;
}

// On a mismatch the pair still carries the first region's length; with no regions it is {false,
// 0}.
std::pair<bool, std::uint64_t> ReferenceRegions::equal_lengths() const {
  if (!first_length_) return {false, 0};
  const std::uint64_t length = *first_length_;
  for (const auto& [name, regions] : regions_) {
    for (const auto& region : regions) {
      if (region.end - region.start != length) return {false, length};
    }
  }
  return {true, length};
}

// ---------------------------------------------------------------- motifs

std::expected<Motif, MotifError> Motif::create(std::string_view name, std::string_view text) {
  std::string sequence(text);
  for (char& c : sequence) {
    // The order matters: 'u' is raised to 'U' first and then becomes 'T', so "acgu" is stored as
    // "ACGT". Other letters, such as 'N', reject the motif, while empty text passes.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == 'U') c = 'T';
    if (c != 'A' && c != 'C' && c != 'G' && c != 'T') return std::unexpected(MotifError{});
  }
  return Motif{std::string(name), std::move(sequence)};
}

std::expected<Motifs, MotifsError> Motifs::from_filter_source(const FilterSource& source) {
  Motifs result;
  if (const auto* values = std::get_if<FilterSource::Motifs>(&source.value)) {
    for (std::size_t i = 0; i < values->motifs.size(); ++i) {
      auto motif = Motif::create("motif" + std::to_string(i), values->motifs[i]);
      if (!motif) return std::unexpected(MotifsError::motif(motif.error()));
      result.motifs_.push_back(std::move(*motif));
    }
    return result;
  }
  const auto* file = std::get_if<FilterSource::MotifsFile>(&source.value);
  if (file == nullptr) return std::unexpected(MotifsError::region_source());

  auto reader = detail::LineReader::open(file->path);
  if (!reader) return std::unexpected(MotifsError::io(reader.error()));
  std::optional<std::string> open_name;
  std::string collected;
  // Stores the open record, if there is one. It runs at each header and once more after the loop,
  // because no header follows the last record to close it.
  auto finish = [&]() -> std::expected<void, MotifsError> {
    if (!open_name) return {};
    auto motif = Motif::create(*open_name, collected);
    if (!motif) return std::unexpected(MotifsError::motif(motif.error()));
    result.motifs_.push_back(std::move(*motif));
    return {};
  };
  while (true) {
    auto line = reader->next_line();
    if (!line) return std::unexpected(MotifsError::io(line.error()));
    if (!*line) break;
    const std::string_view text = trim(**line);
    if (text.empty()) continue;
    if (text.starts_with('>')) {
      if (auto done = finish(); !done) return std::unexpected(std::move(done.error()));
      // The rest of the trimmed header line is the name. Clearing collected keeps one motif's
      // sequence, which may span several lines, out of the next.
      open_name = std::string(text.substr(1));
      collected.clear();
    } else {
      collected.append(text);
    }
  }
  if (auto done = finish(); !done) return std::unexpected(std::move(done.error()));
  return result;
}

// Compares byte for byte at every offset, so overlapping hits are all kept: "AA" in "AAA" gives 0
// to 2 and 1 to 3. Hits are grouped by motif in stored order, then by position.
std::vector<MatchedFilterInfo> Motifs::self_in_other(std::string_view sequence) const {
  std::vector<MatchedFilterInfo> result;
  const std::size_t n = sequence.size();
  for (const auto& motif : motifs_) {
    const std::size_t m = motif.sequence.size();
    // An empty motif would otherwise match at every offset.
    if (m == 0 || m > n) continue;
    for (std::size_t i = 0; i + m <= n; ++i) {
      if (sequence.compare(i, m, motif.sequence) == 0) {
        result.push_back(MatchedFilterInfo{motif.name, i, i + m});
      }
    }
  }
  return result;
}

std::pair<bool, std::uint64_t> Motifs::equal_lengths() const {
  if (motifs_.empty()) return {false, 0};
  const std::uint64_t length = motifs_.front().sequence.size();
  const bool all = std::all_of(motifs_.begin(), motifs_.end(),
                               [&](const Motif& motif) { return motif.sequence.size() == length; });
  return {all, length};
}

// ---------------------------------------------------------------- filter

std::expected<Filter, FilterError> Filter::from_filter_source(const FilterSource& source) {
  if (source.is_region_source()) {
    auto regions = ReferenceRegions::from_filter_source(source);
    if (!regions) return std::unexpected(FilterError::reference_regions(std::move(regions.error())));
    return Filter(std::move(*regions));
  }
  auto motifs = Motifs::from_filter_source(source);
  if (!motifs) return std::unexpected(FilterError::motifs(std::move(motifs.error())));
  return Filter(std::move(*motifs));
}

// No match is an empty optional, so a returned vector holds at least one hit. A region filter
// fails on a row without a reference region; a motif filter looks only at the sequence.
std::expected<std::optional<std::vector<MatchedFilterInfo>>, FilterError> Filter::hits(const Row& row) const {
  std::vector<MatchedFilterInfo> found;
  if (const auto* regions = std::get_if<ReferenceRegions>(&value_)) {
    if (!row.reference_region) return std::unexpected(FilterError::no_region_in_row());
    found = regions->hits(*row.reference_region, row.is_reverse);
  } else {
    found = std::get<Motifs>(value_).self_in_other(row.sequence);
  }
  if (found.empty()) return std::optional<std::vector<MatchedFilterInfo>>{};
  return std::optional<std::vector<MatchedFilterInfo>>{std::move(found)};
}

std::pair<bool, std::uint64_t> Filter::equal_lengths() const {
  return std::visit([](const auto& inner) { return inner.equal_lengths(); }, value_);
}

}  // namespace reformat::core::filter
