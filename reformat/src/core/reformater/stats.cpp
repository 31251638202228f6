#include "core/reformater/stats.hpp"

#include <algorithm>
#include <cmath>

#include "reformat/core/reformater.hpp"

namespace reformat::core::reformater::stats {

Welford welford(std::span<const double> values) {
  Welford w;
  for (const double x : values) {
    ++w.count;
    const double old_mean = w.mean;
    const double new_mean = old_mean + (x - old_mean) / static_cast<double>(w.count);
    w.m2 = w.m2 + (x - new_mean) * (x - old_mean);
    w.mean = new_mean;
  }
  return w;
}

double plain_mean(std::span<const double> values) {
  double sum = 0.0;
  for (const double x : values) sum += x;
  return sum / static_cast<double>(values.size());
}

namespace {
// Ascending order with NaN placed last, so that the ordering stays strict and weak even for a
// NaN sample (a plain < would let the selection run past the range).
bool before(double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); }
}  // namespace

double median_with(std::span<const double> values, std::vector<double>& scratch) {
  scratch.assign(values.begin(), values.end());
  const std::size_t n = scratch.size();
  const std::size_t mid = n / 2;
  // The same elements a full ascending sort would put at these places.
  std::nth_element(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(mid), scratch.end(), before);
  const double upper = scratch[mid];
  if (n % 2 == 1) return upper;
  const double lower = *std::max_element(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(mid), before);
  return (lower + upper) * 0.5;
}

std::expected<double, error::core::StatsError> median(std::span<const double> values) {
  if (values.empty()) return std::unexpected(error::core::StatsError::empty_vector());
  std::vector<double> scratch;
  return median_with(values, scratch);
}

}  // namespace reformat::core::reformater::stats
