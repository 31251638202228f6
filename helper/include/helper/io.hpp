#pragma once
// Output format chosen by the output file's extension.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "helper/errors.hpp"

namespace helper::io {

enum class OutputFormat : std::uint8_t { Parquet = 0, Json = 1, Tsv = 2 };

// Debug name: "Parquet", "Json", "Tsv".
std::string_view debug_name(OutputFormat format);

// "parquet", "json" or "tsv" (case-sensitive) to the format, which must be in `allowed`.
std::expected<OutputFormat, errors::PathError> from_ext(std::string_view ext,
                                                        std::vector<OutputFormat> allowed);

}  // namespace helper::io
