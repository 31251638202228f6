#pragma once
// One read of a POD5 file: the values of its reads-table row and, once fetched, its signal.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pod5_reader_api/uuid.hpp"

namespace pod5 {

struct Pod5Read {
  Uuid read_id{};
  // Signal-table rows holding this read's chunks, chunk 0 first.
  std::vector<std::uint64_t> signal_rows;
  std::optional<std::uint32_t> column_2;
  std::optional<std::uint64_t> column_3;
  std::optional<float> column_4;
  std::optional<std::uint64_t> column_5;
  std::optional<float> column_6;
  std::optional<float> column_7;
  std::optional<float> column_8;
  std::optional<float> column_9;
  std::optional<std::uint32_t> column_10;
  std::optional<float> column_11;
  std::optional<std::uint64_t> num_samples;
  std::optional<std::uint16_t> column_13;
  std::optional<std::uint8_t> column_14;
  std::optional<std::string> column_15;
  std::optional<float> calibration_offset;
  std::optional<float> calibration_scale;
  std::optional<std::string> column_18;
  std::optional<bool> column_19;
  std::optional<std::string> column_20;
  // Decoded raw samples; absent until the reader fills them in.
  std::optional<std::vector<std::int16_t>> signal;

  std::string read_id_string() const { return uuid::format(read_id); }

  bool operator==(const Pod5Read&) const = default;
};

// A value of a read that is needed but absent. `field` is one of "num_samples", "signal",
// "calibration scale", "calibration offset".
struct Pod5ReadError {
  std::string field;
  std::string message() const { return "Field '" + field + "' is missing or null"; }
};

}  // namespace pod5
