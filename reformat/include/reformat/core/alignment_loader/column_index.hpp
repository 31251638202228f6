#pragma once
// Where, in an alignment file's schema, the columns a run reads are found.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "columnar/schema.hpp"
#include "reformat/error/core/loader_error.hpp"
#include "reformat/execute/settings.hpp"

namespace reformat::core::alignment_loader {

struct ColumnIndex {
  std::uint64_t read_id = 0;
  // "query_to_signal" or "ref_to_signal".
  std::uint64_t alignment = 0;
  // "query_sequence" or "ref_sequence".
  std::optional<std::uint64_t> sequence;
  std::optional<std::uint64_t> ref_name;
  // Present exactly when `ref_name` is.
  std::optional<std::uint64_t> ref_start;
  std::optional<std::uint64_t> signal;
  // "is_reverse": read with the reference name and start when the file has it (files written
  // before the strand was stored lack it).
  std::optional<std::uint64_t> is_reverse;

  // Every field must carry one of the align output's column names (the last of equal names
  // wins); the columns the run needs must be there.
  static std::expected<ColumnIndex, error::ColumnIndexError> from_schema(
      const columnar::Schema& schema, std::span<const execute::config::ColumnKind> columns_of_interest);

  bool operator==(const ColumnIndex&) const = default;
};

}  // namespace reformat::core::alignment_loader
