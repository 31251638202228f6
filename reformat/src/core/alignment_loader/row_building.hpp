#pragma once
// The row rules shared by both readers: sequence completion, signal orientation and
// z-normalisation, and the check of the map against the sequence and the signal.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace reformat::core::alignment_loader::row_building {

// Absent: "N" repeated (map entries - 1) times, at least once. Present: ASCII a-z
// upper-cased, then every U turned into T.
std::string complete_sequence(std::optional<std::string> sequence, std::size_t map_entries);

enum class SignalFailure : std::uint8_t { Empty, ZeroVariance };

// The samples as 64-bit floats; z-normalised (population variance) when `normalize`.
std::expected<std::vector<double>, SignalFailure> to_float_signal(std::span<const std::int16_t> samples,
                                                                  bool normalize);

}  // namespace reformat::core::alignment_loader::row_building
