#pragma once
// One align output record: the values of one successfully processed read, in the shape
// (variant) that the run's alignment type and output level call for.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "alignment/execute/config.hpp"

namespace alignment::core::loader {
struct BamRead;
}
namespace alignment::core::refinement {
class SigMapRefiner;
}

namespace alignment {

// The nine record shapes, one per alignment type and output level; the value is the
// shape's index.
enum class OutputVariant : std::uint8_t {
  QueryBasic = 0,
  RefBasic = 1,
  BothBasic = 2,
  QueryWithSeq = 3,
  RefWithSeq = 4,
  BothWithSeq = 5,
  QueryWithSeqAndSig = 6,
  RefWithSeqAndSig = 7,
  BothWithSeqAndSig = 8,
};

// "QueryBasic", "RefBasic", ...
std::string_view variant_name(OutputVariant variant);

// The variant that a configuration calls for. A configuration with the signal but without
// the sequences is a fatal internal error.
OutputVariant variant_for(const execute::OutputConfig& config);

// Which values a variant holds.
bool holds_query(OutputVariant variant);      // query_to_signal (and query_sequence from level 2)
bool holds_reference(OutputVariant variant);  // ref_to_signal, ref_name, ref_start, is_reverse (and ref_sequence)
bool holds_sequences(OutputVariant variant);
bool holds_signal(OutputVariant variant);

// A record. Only the values that its variant holds are set; the others stay empty.
struct OutputData {
  using Map = std::vector<std::uint64_t>;

  OutputVariant variant = OutputVariant::QueryBasic;
  std::string read_id;
  std::optional<Map> query_to_signal;
  std::optional<Map> ref_to_signal;
  std::optional<std::string> ref_name;
  std::optional<std::uint64_t> ref_start;
  std::optional<std::string> query_sequence;
  std::optional<std::string> ref_sequence;
  std::optional<std::vector<std::int16_t>> signal;
  // Whether the read is mapped to the reverse strand. The reference sequence and map of such
  // a read run in sequencing direction, from the end of its reference span to its start.
  std::optional<bool> is_reverse;

  // The record of a refined read. The maps are already shifted into the coordinates of the
  // untrimmed signal; the refiner leads to the aligned read, its BAM read and its signal.
  static OutputData create(const execute::OutputConfig& config, std::string read_id,
                           std::optional<Map> query_map, std::optional<Map> ref_map,
                           const core::refinement::SigMapRefiner& refiner);

  // The same from the parts the record is built from: the BAM read and the read's complete
  // signal (as the aligned read keeps it).
  static OutputData from_parts(const execute::OutputConfig& config, std::string read_id,
                               std::optional<Map> query_map, std::optional<Map> ref_map,
                               const core::loader::BamRead& bam_read, std::span<const std::int16_t> signal);

  std::uint8_t discriminant() const { return static_cast<std::uint8_t>(variant); }
  // Whether the record has the shape the configuration calls for.
  bool matches(const execute::OutputConfig& config) const;
};

}  // namespace alignment
