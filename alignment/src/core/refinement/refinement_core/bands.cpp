// Builds the band that limits which bases and samples an alignment may pair, and turns it from one
// range of bases per sample into one range of samples per base. compute_signal_band makes the
// first form from a map of base boundaries, convert_to_sequence_band rewrites that object into the
// second, and assign_sequence_band computes the second directly when the map allows it. Both
// routes finish with adjust_sequence_band, which spreads neighbouring ranges apart, and then
// validate_band. Ranges are half open, samples count from the first map entry, and failures come
// back as error values.
#define QLOG_MODULE "alignment::core::refinement::refinement_core::bands"
#include "alignment/core/refinement/refinement_core/bands.hpp"

#include <algorithm>
#include <limits>

#include "helper/logger.hpp"

namespace alignment::core::refinement::refinement_core {

using errors::BandValidationError;
using errors::SequenceBandError;
using errors::SignalBandError;
using helper::logger::get_log_vector_sample;

namespace {

constexpr std::uint64_t kLogSample = 10;

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Unsigned addition wraps, so a sum below a marks an overflow and becomes the largest value.
// Without this a very large half bandwidth added to a base index would turn into a small band end.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

BandValidationError validation_error(BandValidationError::Kind kind, std::uint64_t got = 0,
                                     std::uint64_t expected = 0) {
    return BandValidationError{.kind = kind, .got = got, .expected = expected};
}

SignalBandError signal_band_error(SignalBandError::Kind kind, std::uint64_t first = 0, std::uint64_t second = 0) {
    SignalBandError e;
    e.kind = kind;
    e.first = first;
    e.second = second;
    return e;
}

SequenceBandError invalid_sequence_band(BandValidationError inner) {
    return SequenceBandError{.kind = SequenceBandError::Kind::InvalidSequenceBand, .validation = inner};
}

}  // namespace

// Works for both band types: expected_end is the number of bases for a signal band and the number
// of samples for a sequence band. Rows are compared with themselves and with the two fixed ends;
// the order between neighbouring rows is not part of this check.
std::expected<void, BandValidationError> validate_band(const Band& band, std::uint64_t expected_end) {
    if (band.start.size() != band.end.size()) {
        return std::unexpected(
            validation_error(BandValidationError::Kind::Disconnected, std::min(band.start.size(), band.end.size())));
    }
    // A band without any entry has no usable region at all.
    if (band.start.empty()) {
        return std::unexpected(validation_error(BandValidationError::Kind::EmptyRange));
    }
    if (band.start.front() != 0) {
        return std::unexpected(validation_error(BandValidationError::Kind::FirstStartNotZero));
    }
    for (std::size_t k = 0; k < band.start.size(); ++k) {
        if (band.start[k] >= band.end[k]) {
            return std::unexpected(validation_error(BandValidationError::Kind::EmptyRange));
        }
    }
    if (band.end.back() != expected_end) {
        return std::unexpected(validation_error(BandValidationError::Kind::WrongLastEnd, band.end.back(), expected_end));
    }
    return {};
}

// With the map {10, 12, 15, 16}, 3 bases and half bandwidth 1 there are 6 samples. Base 0 owns
// samples 0 and 1, base 1 owns 2 to 4 and base 2 owns 5, which gives start {0, 0, 0, 0, 0, 1} and
// end {2, 2, 3, 3, 3, 3}.
std::expected<Band, SignalBandError> Band::compute_signal_band(std::span<const std::uint64_t> sequence_to_signal_map,
                                                               std::uint64_t sequence_len, std::uint64_t half_bandwidth,
                                                               bool is_banded) {
    QLOG_DEBUG(
        "compute_signal_band input: sequence_to_signal_map = {}, sequence_len = {}, half_bandwidth = {}, is_banded = {}",
        get_log_vector_sample(sequence_to_signal_map, kLogSample), sequence_len, half_bandwidth, is_banded);
    if (is_banded && half_bandwidth == 0) {
        SignalBandError e = signal_band_error(SignalBandError::Kind::InvalidOptions, 0);
        e.is_banded = true;
        return std::unexpected(e);
    }
    // The second test covers the one length for which sequence_len + 1 wraps to 0: an empty map
    // would pass the first test and front() would then have no element to read.
    if (sequence_to_signal_map.size() != sequence_len + 1 || sequence_len == std::numeric_limits<std::uint64_t>::max()) {
        return std::unexpected(
            signal_band_error(SignalBandError::Kind::LengthMismatch, sequence_to_signal_map.size(), sequence_len));
    }
    // Must come before the subtractions below: they are unsigned, so a falling entry would wrap
    // into a huge sample count or loop bound. The error carries the index of the first entry that
    // falls.
    for (std::size_t i = 1; i < sequence_to_signal_map.size(); ++i) {
        if (sequence_to_signal_map[i] < sequence_to_signal_map[i - 1]) {
            return std::unexpected(signal_band_error(SignalBandError::Kind::UnsortedMap, i));
        }
    }
    const std::uint64_t origin = sequence_to_signal_map.front();
    const std::uint64_t num_samples = sequence_to_signal_map.back() - origin;

    Band band;
    band.band_type = BandType::SignalBand;
    // The whole sequence for each sample is the final answer without banding. With banding the
    // loop below replaces all these entries, because the bases' sample ranges join up from the
    // origin to the last map entry.
    band.start.assign(num_samples, 0);
    band.end.assign(num_samples, sequence_len);
    if (is_banded && sequence_len > 0) {
        for (std::uint64_t i = 0; i < sequence_len; ++i) {
            const std::uint64_t first = i >= half_bandwidth ? i - half_bandwidth : 0;
            const std::uint64_t last = std::min(sequence_len, saturating_add(saturating_add(i, half_bandwidth), 1));
            // A base whose two map entries are equal owns no sample, so this loop does not run for
            // it.
            for (std::uint64_t t = sequence_to_signal_map[i] - origin; t < sequence_to_signal_map[i + 1] - origin; ++t) {
                band.start[t] = first;
                band.end[t] = last;
            }
        }
    }
    // Makes both bounds grow with t, so that convert_to_sequence_band can read each change as a
    // step upwards. The second loop stops at 2 to keep the unsigned index t - 2 from wrapping.
    for (std::size_t t = 1; t < band.start.size(); ++t) {
        band.start[t] = std::max(band.start[t], band.start[t - 1]);
    }
    for (std::size_t t = band.end.size(); t >= 2; --t) {
        band.end[t - 2] = std::min(band.end[t - 2], band.end[t - 1]);
    }
    // Rejects a map that spans no samples, and a half bandwidth too narrow for bases without
    // samples at either end. For {0, 0, 0, 4} and half bandwidth 1, sample 0 belongs to base 2, so
    // the first start is 1 and not 0.
    if (auto valid = validate_band(band, sequence_len); !valid) {
        SignalBandError e = signal_band_error(SignalBandError::Kind::InvalidSignalBand);
        e.validation = valid.error();
        return std::unexpected(e);
    }
    QLOG_DEBUG("compute_signal_band output: band_start = {}, band_end = {}", get_log_vector_sample(band.start, kLogSample),
               get_log_vector_sample(band.end, kLogSample));
    return band;
}

// Looks only at the samples where a bound changes. From the signal band with start {0, 0, 0, 0, 0,
// 1} and end {2, 2, 3, 3, 3, 3}, the end changes at sample 2 and sets seq_start[2] = 2, and the
// start changes at sample 5 and sets seq_end[0] = 5. Before adjustment the result is start {0, 0,
// 2} and end {5, 6, 6}.
std::expected<void, SequenceBandError> Band::convert_to_sequence_band(std::uint64_t min_step) {
    QLOG_DEBUG("convert_to_sequence_band input: self.start = {}, self.end = {}, min_step = {}",
               get_log_vector_sample(start, kLogSample), get_log_vector_sample(end, kLogSample), min_step);
    if (band_type == BandType::SequenceBand) {
        return std::unexpected(SequenceBandError{.kind = SequenceBandError::Kind::AlreadyConverted, .validation = {}});
    }
    if (start.empty() || start.size() != end.size()) {
        return std::unexpected(invalid_sequence_band(validation_error(BandValidationError::Kind::EmptyRange)));
    }
    const std::uint64_t num_samples = start.size();
    const std::uint64_t num_bases = end.back();
    std::vector<std::uint64_t> seq_start(num_bases, 0);
    std::vector<std::uint64_t> seq_end(num_bases, num_samples);
    for (std::uint64_t i = 1; i < num_samples; ++i) {
        if (end[i - 1] != end[i]) {
            // Guards the write below: num_bases is taken from the last end, so an earlier end may
            // reach it only if the ends do not grow.
            if (end[i - 1] >= num_bases) {
                return std::unexpected(invalid_sequence_band(validation_error(BandValidationError::Kind::Disconnected, i)));
            }
            // Sample i is the first one whose range goes past base end[i - 1]. If the end jumps
            // from 2 to 5, only base 2 is written here, and the running maximum below passes the
            // value on to bases 3 and 4.
            seq_start[end[i - 1]] = i;
        }
    }
    for (std::uint64_t i = 1; i < num_samples; ++i) {
        if (start[i - 1] != start[i]) {
            // A changed start of 0 means the starts fell back, and start[i] - 1 would wrap.
            if (start[i] == 0 || start[i] - 1 >= num_bases) {
                return std::unexpected(invalid_sequence_band(validation_error(BandValidationError::Kind::Disconnected, i)));
            }
            // Base start[i] - 1 is the last one that sample i no longer admits. Bases skipped by a
            // larger jump get this end from the backward running minimum.
            seq_end[start[i] - 1] = i;
        }
    }
    for (std::size_t b = 1; b < seq_start.size(); ++b) {
        seq_start[b] = std::max(seq_start[b], seq_start[b - 1]);
    }
    if (!seq_end.empty()) {
        seq_end.back() = std::min(seq_end.back(), num_samples);
        for (std::size_t b = seq_end.size(); b >= 2; --b) {
            seq_end[b - 2] = std::min(seq_end[b - 2], seq_end[b - 1]);
        }
    }
    // From here on the object holds the new form, and an error in the two steps below leaves it
    // that way.
    start = std::move(seq_start);
    end = std::move(seq_end);
    band_type = BandType::SequenceBand;

    if (auto adjusted = adjust_sequence_band(min_step); !adjusted) {
        return std::unexpected(invalid_sequence_band(adjusted.error()));
    }
    if (auto valid = validate_band(*this, num_samples); !valid) {
        return std::unexpected(invalid_sequence_band(valid.error()));
    }
    QLOG_DEBUG("convert_to_sequence_band output: self.start = {}, self.end = {}", get_log_vector_sample(start, kLogSample),
               get_log_vector_sample(end, kLogSample));
    return {};
}

// For a non-decreasing map with origin o = map[0], n bases, S = map[n] - o samples and half
// bandwidth h >= 1, the signal band gives sample t, owned by base i, the range
// [max(0, i - h), min(n, i + h + 1)); both ends already grow with t, so the running maximum and
// minimum change nothing. The band is valid exactly when S > 0, the base owning sample 0 is at
// most h (first start 0) and the base owning the last sample is at least n - h - 1 (last end n);
// no range is empty. Its conversion gives base b the first sample whose range ends after b and
// the first sample whose range starts after b: [map[max(0, b - h)], map[min(n, b + h + 1)])
// less o.
std::expected<void, errors::BandError> Band::assign_sequence_band(std::span<const std::uint64_t> sequence_to_signal_map,
                                                                  std::uint64_t sequence_len,
                                                                  std::uint64_t half_bandwidth, std::uint64_t min_step) {
    const auto& map = sequence_to_signal_map;
    const std::uint64_t n = sequence_len;
    const std::uint64_t h = half_bandwidth;
    bool direct = h > 0 && n > 0 && n != std::numeric_limits<std::uint64_t>::max() && map.size() == n + 1 &&
                  map.back() > map.front();
    for (std::size_t i = 1; direct && i < map.size(); ++i) {
        direct = map[i] >= map[i - 1];
    }
    if (direct) {
        const std::uint64_t origin = map.front();
        // Each size test also protects the index beside it: h >= n keeps map[h + 1] inside the
        // map, and h >= n - 1 keeps n - h - 1 from wrapping.
        const bool first_start_zero = h >= n || map[h + 1] > origin;
        const bool last_end_n = h >= n - 1 || map[n - h - 1] < map[n];
        direct = first_start_zero && last_end_n;
    }
    if (!direct) {
        // An invalid band (or options): the two stages give the error.
        auto signal_band = compute_signal_band(map, n, h, true);
        if (!signal_band) {
            return std::unexpected(errors::BandError{signal_band.error()});
        }
        *this = std::move(*signal_band);
        if (auto converted = convert_to_sequence_band(min_step); !converted) {
            return std::unexpected(errors::BandError{converted.error()});
        }
        return {};
    }
    const std::uint64_t origin = map.front();
    const std::uint64_t num_samples = map.back() - origin;
    // Resizing in place lets a band that is used again keep its storage from one map to the next.
    start.resize(n);
    end.resize(n);
    for (std::uint64_t b = 0; b < n; ++b) {
        start[b] = map[b >= h ? b - h : 0] - origin;
        end[b] = map[std::min(n, saturating_add(saturating_add(b, h), 1))] - origin;
    }
    band_type = BandType::SequenceBand;
    if (auto adjusted = adjust_sequence_band(min_step); !adjusted) {
        return std::unexpected(errors::BandError{invalid_sequence_band(adjusted.error())});
    }
    if (auto valid = validate_band(*this, num_samples); !valid) {
        return std::unexpected(errors::BandError{invalid_sequence_band(valid.error())});
    }
    return {};
}

// Moves starts left and ends right until neighbours differ by min_step where there is room, then
// repairs the runs that hit the signal's edges. Starts {0, 0, 2} and ends {5, 6, 6} with min_step
// 1 become {0, 1, 2} and {4, 5, 6}.
std::expected<void, BandValidationError> Band::adjust_sequence_band(std::uint64_t min_step) {
    QLOG_DEBUG("adjust_sequence_band input: self.start = {}, self.end = {}, min_step = {}",
               get_log_vector_sample(start, kLogSample), get_log_vector_sample(end, kLogSample), min_step);
    const std::size_t n = std::min(start.size(), end.size());
    if (n >= 2) {
        const std::uint64_t first_start = start[0];
        const std::uint64_t last_end = end[n - 1];
        for (std::size_t j = n - 1; j >= 1; --j) {
            start[j - 1] = std::min(start[j - 1], saturating_sub(start[j], min_step));
        }
        // The first start and last end are put back after each sweep, because validate_band
        // demands exactly 0 and the sample count there.
        start[0] = first_start;
        // Starts that saturated at 0 form a run at the front, which is spread to 0, 1, 2 and so
        // on. The first start already above its predecessor ends the repair.
        for (std::size_t k = 1; k < n; ++k) {
            if (start[k] > start[k - 1]) {
                break;
            }
            start[k] = start[k - 1] + 1;
        }
        for (std::size_t l = 1; l < n; ++l) {
            end[l] = std::max(end[l], saturating_add(end[l - 1], min_step));
        }
        end[n - 1] = last_end;
        // Mirror image for the ends: a trailing run that does not grow is counted down from the
        // fixed last end until a smaller end is met.
        for (std::size_t k = n - 1; k >= 1; --k) {
            if (end[k - 1] < end[k]) {
                break;
            }
            // More bases in the trailing run than samples: base k would end at sample 0.
            if (end[k] == 0) {
                return std::unexpected(validation_error(BandValidationError::Kind::EmptyRange));
            }
            end[k - 1] = end[k] - 1;
        }
    }
    QLOG_DEBUG("adjust_sequence_band output: self.start = {}, self.end = {}, min_step = {}",
               get_log_vector_sample(start, kLogSample), get_log_vector_sample(end, kLogSample), min_step);
    return {};
}

}  // namespace alignment::core::refinement::refinement_core
