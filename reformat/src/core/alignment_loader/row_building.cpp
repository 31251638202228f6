/*
 * Brings the stored sequence and samples of a row into the form the rest of the program works on,
 * with or without normalisation.
 */
#include "core/alignment_loader/row_building.hpp"

#include <cmath>

namespace reformat::core::alignment_loader::row_building {

std::string complete_sequence(std::optional<std::string> sequence, std::size_t map_entries) {
  // A map of 5 entries bounds 4 bases and gives "NNNN". For 0 or 1 entries the result is "N",
  // which also keeps the unsigned subtraction from wrapping at 0.
  if (!sequence) return std::string(map_entries > 1 ? map_entries - 1 : 1, 'N');
  std::string seq = std::move(*sequence);
  for (char& c : seq) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // Runs after the upper-casing, so a lower-case u ends as T as well.
    if (c == 'U') c = 'T';
  }
  return seq;
}

std::expected<std::vector<double>, SignalFailure> to_float_signal(std::span<const std::int16_t> samples,
                                                                  bool normalize) {
  std::vector<double> out(samples.size());
  if (!normalize) {
    for (std::size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<double>(samples[i]);
    return out;
  }
  if (samples.empty()) return std::unexpected(SignalFailure::Empty);
  const auto n = static_cast<double>(samples.size());
  double sum = 0.0;
  for (const std::int16_t x : samples) sum += static_cast<double>(x);
  const double mean = sum / n;
  double squares = 0.0;
  for (const std::int16_t x : samples) {
    const double d = static_cast<double>(x) - mean;
    squares += d * d;
  }
  const double variance = squares / n;
  // Samples 1 and 3 have mean 2 and variance 1 and become -1 and 1. Samples 7 and 7 have variance
  // 0, and dividing by it is refused.
  if (variance == 0.0) return std::unexpected(SignalFailure::ZeroVariance);
  const double sd = std::sqrt(variance);
  for (std::size_t i = 0; i < samples.size(); ++i) out[i] = (static_cast<double>(samples[i]) - mean) / sd;
  return out;
}

}  // namespace reformat::core::alignment_loader::row_building
