/*
 * Interpolates linearly between reference points and generates evenly spaced values. Both
 * functions check their input first and return an error in place of a result, so no partial output
 * is handed out.
 */
#include "helper/interpolation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace helper::interpolation {

std::string InterpolationError::message() const {
  switch (kind_) {
    case Kind::LengthMismatch:
      return fmt::format("X and Y references must have the same length (X: {} vs Y: {})", x_len_, y_len_);
    case Kind::EmptyReference:
      return "Reference vectors must not be empty";
    case Kind::NotSorted:
      return "Reference vectors must be sorted";
  }
  return {};
}

// Queries may come in any order, and each yields one result at the same position. Outside the
// reference range the nearest end value is returned, without extrapolation.
std::expected<std::vector<double>, InterpolationError> interpolate(std::span<const double> x,
                                                                   std::span<const double> y,
                                                                   std::span<const double> queries) {
  if (x.size() != y.size()) return std::unexpected(InterpolationError::length_mismatch(x.size(), y.size()));
  if (x.empty()) return std::unexpected(InterpolationError::empty_reference());
  for (std::size_t i = 0; i + 1 < x.size(); ++i) {
    // Written as a negated >= so that a NaN next to another value also counts as unsorted. Equal
    // neighbours pass.
    if (!(x[i + 1] >= x[i])) return std::unexpected(InterpolationError::not_sorted());
  }

  std::vector<double> xs;
  std::vector<double> ys;
  std::size_t i = 0;
  // Runs of equal x collapse to one point with the last y of the run: x {1, 2, 2, 3} and y {10,
  // 20, 30, 40} become {1, 2, 3} and {10, 30, 40}.
  while (i < x.size()) {
    std::size_t j = i;
    while (j + 1 < x.size() && x[j + 1] == x[i]) ++j;
    xs.push_back(x[i]);
    ys.push_back(y[j]);
    i = j + 1;
  }

  std::vector<double> out;
  out.reserve(queries.size());
  const std::size_t k = xs.size();
  if (k == 1) {
    out.assign(queries.size(), ys[0]);
    return out;
  }
  constexpr double eps = std::numeric_limits<double>::epsilon();
  for (const double q : queries) {
    if (q <= xs[0]) {
      out.push_back(ys[0]);
      continue;
    }
    if (q >= xs[k - 1]) {
      out.push_back(ys[k - 1]);
      continue;
    }
    const auto idx = static_cast<std::size_t>(std::lower_bound(xs.begin(), xs.end(), q) - xs.begin());
    // Ordinary queries here lie strictly between the ends, so idx is already at least 1. A NaN
    // query passes both range checks and gets idx 0, where lo would wrap around.
    const std::size_t hi = std::max<std::size_t>(idx, 1);
    const std::size_t lo = hi - 1;
    const double dx = xs[hi] - xs[lo];
    // Distinct x values can still be closer than epsilon; the lower point's y is used instead of
    // dividing by so small a gap.
    if (std::fabs(dx) < eps) {
      out.push_back(ys[lo]);
      continue;
    }
    // With the collapsed points above, q = 2.5 has diff 0.5 and slope 10, giving 5 + 30 = 35.
    const double diff = q - xs[lo];
    const double slope = (ys[hi] - ys[lo]) / dx;
    const double product = diff * slope;
    out.push_back(product + ys[lo]);
  }
  return out;
}

std::expected<std::vector<double>, LinspaceError> linspace(double start, double end, std::uint64_t num) {
  if (num == 0) return std::unexpected(LinspaceError{});
  // A single value is the start, and end is ignored; this also avoids dividing by zero below.
  if (num == 1) return std::vector<double>{start};
  std::vector<double> out(num);
  // num points span num - 1 gaps: 0 to 1 with 5 points steps by 0.25.
  const double step = (end - start) / static_cast<double>(num - 1);
  for (std::uint64_t i = 0; i < num; ++i) {
    const double product = step * static_cast<double>(i);
    out[i] = product + start;
  }
  // Rounding in the product may miss the end slightly, so it is stored exactly.
  out[num - 1] = end;
  return out;
}

}  // namespace helper::interpolation
