/*
 * Maps a file extension to an output format and checks it against the formats the caller accepts.
 * Matching is exact, so "JSON" and ".json" both count as invalid extensions.
 */
#include "helper/io.hpp"

#include <algorithm>

namespace helper::io {

std::string_view debug_name(OutputFormat format) {
  switch (format) {
    case OutputFormat::Parquet:
      return "Parquet";
    case OutputFormat::Json:
      return "Json";
    case OutputFormat::Tsv:
      return "Tsv";
  }
  return "Unknown";
}

std::expected<OutputFormat, errors::PathError> from_ext(std::string_view ext, std::vector<OutputFormat> allowed) {
  OutputFormat format;
  if (ext == "parquet") {
    format = OutputFormat::Parquet;
  } else if (ext == "json") {
    format = OutputFormat::Json;
  } else if (ext == "tsv") {
    format = OutputFormat::Tsv;
  } else {
    return std::unexpected(errors::PathError::invalid_extension(std::string(ext)));
  }
  // A known extension outside the list gets its own error, which carries the list; an empty list
  // refuses every format.
  if (std::find(allowed.begin(), allowed.end(), format) == allowed.end()) {
    return std::unexpected(errors::PathError::unexpected_format(std::string(ext), std::move(allowed)));
  }
  return format;
}

}  // namespace helper::io
