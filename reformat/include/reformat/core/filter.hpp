#pragma once
// The data filter of the reformat command: a set of reference regions or a set of motifs.
// Built once per run, read-only afterwards and safe to share between threads.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "reformat/core/records.hpp"
#include "reformat/error/core/filter_error.hpp"
#include "reformat/execute/settings.hpp"

namespace reformat::core::filter {

// One hit of a filter element on a read: the element's name and its base range
// [start_index, end_index) on the read's sequence.
struct MatchedFilterInfo {
  std::string matched_element_name;
  std::uint64_t start_index = 0;
  std::uint64_t end_index = 0;

  // MatchedFilterInfo { matched_element_name: "chr1:11-20", start_index: 0, end_index: 10 }
  std::string debug() const;
  bool operator==(const MatchedFilterInfo&) const = default;
};

// "[<debug>, <debug>]" of a hit list.
std::string debug_hits(const std::vector<MatchedFilterInfo>& hits);

// The region set: per reference name its regions in input order ([start, end), 0-based).
class ReferenceRegions {
 public:
  static std::expected<ReferenceRegions, error::core::ReferenceRegionsError> from_filter_source(
      const execute::config::FilterSource& source);

  // The regions lying entirely inside the span, in list order; empty when none. The base
  // range is on the read's sequence: counted from the span's start, or from its end for a
  // read on the reverse strand (whose sequence runs from the end of the span to its start).
  std::vector<MatchedFilterInfo> hits(const ReferenceRegion& span, bool is_reverse) const;
  std::pair<bool, std::uint64_t> equal_lengths() const;

  const std::unordered_map<std::string, std::vector<ReferenceRegion>>& regions() const { return regions_; }

 private:
  std::unordered_map<std::string, std::vector<ReferenceRegion>> regions_;
  // The first region stored, which decides the reference length of equal_lengths().
  std::optional<std::uint64_t> first_length_;
};

struct Motif {
  std::string name;
  std::string sequence;  // A, C, G and T only

  // Upper-cases ASCII letters, turns U into T and accepts only A, C, G and T.
  static std::expected<Motif, error::core::MotifError> create(std::string_view name, std::string_view text);
  bool operator==(const Motif&) const = default;
};

class Motifs {
 public:
  static std::expected<Motifs, error::core::MotifsError> from_filter_source(
      const execute::config::FilterSource& source);

  // Every occurrence of every motif in the sequence, grouped by motif in list order and by
  // ascending position; overlapping occurrences all count. Empty when none. An empty motif
  // never matches.
  std::vector<MatchedFilterInfo> self_in_other(std::string_view sequence) const;
  std::pair<bool, std::uint64_t> equal_lengths() const;

  const std::vector<Motif>& motifs() const { return motifs_; }

 private:
  std::vector<Motif> motifs_;
};

class Filter {
 public:
  static std::expected<Filter, error::core::FilterError> from_filter_source(
      const execute::config::FilterSource& source);

  // The hits of the filter on the row: nullopt when no element is on the read, otherwise a
  // non-empty list. A region filter fails on a row without reference span.
  std::expected<std::optional<std::vector<MatchedFilterInfo>>, error::core::FilterError> hits(const Row& row) const;

  // Whether all elements have one length, and the reference length (the first element's).
  std::pair<bool, std::uint64_t> equal_lengths() const;

  const std::variant<ReferenceRegions, Motifs>& value() const { return value_; }

 private:
  explicit Filter(std::variant<ReferenceRegions, Motifs> value) : value_(std::move(value)) {}
  std::variant<ReferenceRegions, Motifs> value_;
};

}  // namespace reformat::core::filter
