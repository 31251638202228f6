#pragma once
// Per-chunk summaries of the signal, in f64 and in index order.

#include <cstdint>
#include <span>
#include <vector>

namespace reformat::core::reformater::stats {

// Welford's running mean and sum of squared deviations M: starting from mean 0 and M 0, for
// the c-th value x: mean += (x - mean) / c; M += (x - new mean) * (x - old mean).
struct Welford {
  double mean = 0.0;
  double m2 = 0.0;
  std::uint64_t count = 0;
};
Welford welford(std::span<const double> values);

// (x[0] + ... + x[n-1]) / n, summed in index order. The caller ensures n > 0.
double plain_mean(std::span<const double> values);

// Median using `scratch` as working space (no allocation once it is large enough). The caller
// ensures the values are not empty.
double median_with(std::span<const double> values, std::vector<double>& scratch);

}  // namespace reformat::core::reformater::stats
