/*
 * Maps an output configuration to one of nine record variants and builds records that fit it. The
 * variant's number carries both choices: the remainder modulo 3 tells which alignments are held,
 * and the quotient tells whether sequences and signal come with them. variant_for composes that
 * number, the holds_ predicates take it apart again, and from_parts uses them to decide which
 * values of a read enter the record.
 */
#include "alignment/execute/output/output_data.hpp"

#include <array>

#include "alignment/core/loader/bam.hpp"
#include "helper/errors.hpp"
#include "helper/utf8.hpp"

namespace alignment {

namespace {

// Indexed by the variant's number, so the order must follow level * 3 + column: BothWithSeq is
// level 1, column 2, and sits at index 5.
constexpr std::array<std::string_view, 9> kVariantNames = {
    "QueryBasic",   "RefBasic",           "BothBasic",
    "QueryWithSeq", "RefWithSeq",         "BothWithSeq",
    "QueryWithSeqAndSig", "RefWithSeqAndSig", "BothWithSeqAndSig",
};

// Text that is not valid UTF-8 becomes an absent value, so the record can still be written with a
// null instead of being refused by the JSON writer.
std::optional<std::string> valid_text(const std::string& bytes) {
  if (!helper::utf8::is_valid(bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

std::string_view variant_name(OutputVariant variant) {
  const auto index = static_cast<std::size_t>(variant);
  return index < kVariantNames.size() ? kVariantNames[index] : std::string_view("Unknown");
}

// Reference with sequences and signal gives column 1 and level 2, hence 2 * 3 + 1 = 7,
// RefWithSeqAndSig. Signal without sequences has no variant and counts as unreachable, so callers
// must rule it out beforehand.
OutputVariant variant_for(const execute::OutputConfig& config) {
  int column = 0;
  switch (config.alignment_type) {
    case execute::WhichToAlign::Query:
      column = 0;
      break;
    case execute::WhichToAlign::Reference:
      column = 1;
      break;
    case execute::WhichToAlign::Both:
      column = 2;
      break;
  }
  int level = 0;
  if (config.include_sequences && config.include_signal) {
    level = 2;
  } else if (config.include_sequences) {
    level = 1;
  } else if (config.include_signal) {
    helper::errors::unreachable();
  }
  return static_cast<OutputVariant>(level * 3 + column);
}

// These predicates depend on the numbering made by variant_for. For 7 the remainder is 1, so the
// record holds the reference but not the query, and 7 >= 6 means that it holds both sequences and
// signal.
bool holds_query(OutputVariant variant) { return static_cast<int>(variant) % 3 != 1; }
bool holds_reference(OutputVariant variant) { return static_cast<int>(variant) % 3 != 0; }
bool holds_sequences(OutputVariant variant) { return static_cast<int>(variant) >= 3; }
bool holds_signal(OutputVariant variant) { return static_cast<int>(variant) >= 6; }

bool OutputData::matches(const execute::OutputConfig& config) const {
  // Tested first because variant_for treats this combination as unreachable.
  if (config.include_signal && !config.include_sequences) return false;
  return variant == variant_for(config);
}

OutputData OutputData::from_parts(const execute::OutputConfig& config, std::string read_id,
                                  std::optional<Map> query_map, std::optional<Map> ref_map,
                                  const core::loader::BamRead& bam_read, std::span<const std::int16_t> signal) {
  OutputData record;
  record.variant = variant_for(config);
  record.read_id = std::move(read_id);
  const bool query = holds_query(record.variant);
  const bool reference = holds_reference(record.variant);

  // A map handed in for a side that the variant does not hold is dropped.
  if (query) record.query_to_signal = std::move(query_map);
  if (reference) {
    record.ref_to_signal = std::move(ref_map);
    // An accessor that fails (the read carries no such value) leaves the value absent.
    if (auto name = bam_read.get_reference_name()) record.ref_name = name->get();
    // A missing name or start does not fail here: the Arrow buffer refuses such a record later,
    // while the JSON writer prints null.
    if (auto start = bam_read.get_reference_start()) record.ref_start = *start;
    record.is_reverse = bam_read.is_reverse;
  }
  if (holds_sequences(record.variant)) {
    // A sequence is stored only beside its own map, so a read without a query map gets no query
    // sequence either.
    if (query && record.query_to_signal) record.query_sequence = valid_text(bam_read.query_sequence);
    if (reference && record.ref_to_signal) {
      if (auto seq = bam_read.get_reference_seq()) record.ref_sequence = valid_text(seq->get());
    }
  }
  // One of the two maps is enough to keep the signal. It is copied, so the record does not depend
  // on the read's storage.
  if (holds_signal(record.variant) && (record.query_to_signal || record.ref_to_signal)) {
    record.signal.emplace(signal.begin(), signal.end());
  }
  return record;
}

}  // namespace alignment

#include "alignment/core/alignment/aligned_read.hpp"
#include "alignment/core/refinement/sig_map_refiner.hpp"

namespace alignment {

OutputData OutputData::create(const execute::OutputConfig& config, std::string read_id,
                              std::optional<Map> query_map, std::optional<Map> ref_map,
                              const core::refinement::SigMapRefiner& refiner) {
  const auto& aligned = refiner.aligned_read();
  return from_parts(config, std::move(read_id), std::move(query_map), std::move(ref_map), aligned.bam_read(),
                    aligned.raw_signal());
}

}  // namespace alignment
