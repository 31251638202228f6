#pragma once
// Piecewise-linear interpolation clamped at both ends, and evenly spaced points.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace helper::interpolation {

class InterpolationError {
 public:
  enum class Kind : std::uint8_t { LengthMismatch, EmptyReference, NotSorted };
  static InterpolationError length_mismatch(std::uint64_t x_len, std::uint64_t y_len) {
    return {Kind::LengthMismatch, x_len, y_len};
  }
  static InterpolationError empty_reference() { return {Kind::EmptyReference, 0, 0}; }
  static InterpolationError not_sorted() { return {Kind::NotSorted, 0, 0}; }
  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  InterpolationError(Kind kind, std::uint64_t x, std::uint64_t y) : kind_(kind), x_len_(x), y_len_(y) {}
  Kind kind_;
  std::uint64_t x_len_;
  std::uint64_t y_len_;
};

struct LinspaceError {
  std::string message() const { return "The num argument must be larger than 0"; }
};

// One value per query: the function through (x, y) with equal x collapsed to the last y,
// holding the end values outside the reference range.
std::expected<std::vector<double>, InterpolationError> interpolate(std::span<const double> x,
                                                                   std::span<const double> y,
                                                                   std::span<const double> queries);

// num evenly spaced values from start to end, both included.
std::expected<std::vector<double>, LinspaceError> linspace(double start, double end, std::uint64_t num);

}  // namespace helper::interpolation
