/*
 * Works out at which schema positions the loader finds the columns it needs. One pass over the
 * schema records the position of each known column, then the columns of interest decide which
 * positions are required and which are optional. The positions refer to the full schema, not to
 * the subset of columns that is read.
 */
#include "reformat/core/alignment_loader/column_index.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace reformat::core::alignment_loader {

namespace {

using execute::config::ColumnKind;

std::optional<ColumnKind> kind_of(const std::string& name) {
  for (const ColumnKind kind : execute::config::kAllColumnKinds) {
    if (execute::config::column_name(kind) == name) return kind;
  }
  return std::nullopt;
}

}  // namespace

std::expected<ColumnIndex, error::ColumnIndexError> ColumnIndex::from_schema(
    const columnar::Schema& schema, std::span<const ColumnKind> columns_of_interest) {
  // Indexed by the enum's value, which works because the kinds are numbered from 0 without gaps
  // and the list holds each of them. A new kind must be added to that list too.
  std::array<std::optional<std::uint64_t>, std::size(execute::config::kAllColumnKinds)> positions{};
  for (std::size_t i = 0; i < schema.num_fields(); ++i) {
    const std::string& name = schema.field(i)->name;
    const auto kind = kind_of(name);
    // An unknown name fails the file even when nobody asked for that column.
    if (!kind) return std::unexpected(error::ColumnIndexError::unexpected_field(name));
    positions[static_cast<std::size_t>(*kind)] = i;  // a later field of one kind wins
  }
  const auto wants = [&](ColumnKind kind) {
    return std::ranges::find(columns_of_interest, kind) != columns_of_interest.end();
  };
  const auto require = [&](ColumnKind kind, const char* role) -> std::expected<std::uint64_t, error::ColumnIndexError> {
    if (const auto& pos = positions[static_cast<std::size_t>(kind)]) return *pos;
    return std::unexpected(
        error::ColumnIndexError::missing_column(std::string(execute::config::debug_name(kind)), role));
  };

  ColumnIndex index;
  auto read_id = require(ColumnKind::ReadId, "read_id");
  if (!read_id) return std::unexpected(read_id.error());
  index.read_id = *read_id;

  // The query alignment wins if both are asked for, and the reference alignment is used if neither
  // is.
  const bool query = wants(ColumnKind::QueryAlignment);
  auto alignment = require(query ? ColumnKind::QueryAlignment : ColumnKind::RefAlignment, "alignment");
  if (!alignment) return std::unexpected(alignment.error());
  index.alignment = *alignment;

  if (wants(ColumnKind::QuerySequence) || wants(ColumnKind::RefSequence)) {
    auto sequence = require(wants(ColumnKind::QuerySequence) ? ColumnKind::QuerySequence : ColumnKind::RefSequence,
                            "sequence");
    if (!sequence) return std::unexpected(sequence.error());
    index.sequence = *sequence;
  } else {
    // Nobody asked for a sequence, so the one matching the alignment is used if the file has it.
    // Otherwise the position stays empty and the row gets a sequence of N.
    index.sequence = positions[static_cast<std::size_t>(query ? ColumnKind::QuerySequence : ColumnKind::RefSequence)];
  }

  if (wants(ColumnKind::RefName)) {
    auto ref_name = require(ColumnKind::RefName, "ref_name");
    if (!ref_name) return std::unexpected(ref_name.error());
    auto ref_start = require(ColumnKind::RefStart, "ref_start");
    if (!ref_start) return std::unexpected(ref_start.error());
    index.ref_name = *ref_name;
    index.ref_start = *ref_start;
    // Taken without `require`, because older files lack the strand; their rows count as not
    // reversed.
    index.is_reverse = positions[static_cast<std::size_t>(ColumnKind::IsReverse)];
  }

  if (wants(ColumnKind::Signal)) {
    auto signal = require(ColumnKind::Signal, "signal");
    if (!signal) return std::unexpected(signal.error());
    index.signal = *signal;
  }
  return index;
}

}  // namespace reformat::core::alignment_loader
