// Loads a text table of k-mers and levels, rescales the levels and looks them up along a sequence.
// create opens the file; from_stream checks it line by line, sorts the entries by level and finds
// the k-mer position that best separates the levels. kmers_ and levels_ are parallel and
// kmer_to_index_ holds positions in them, so a change of order must touch all three. fix_gauge
// rescales in place, so extract_levels returns unscaled levels until it has run.
#define QLOG_MODULE "alignment::core::refinement::kmer_table"
#include "alignment/core/refinement/kmer_table.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <numeric>
#include <unordered_set>
#include <utility>

#include "helper/errors.hpp"
#include "helper/logger.hpp"
#include "helper/parse.hpp"
#include "helper/utf8.hpp"

namespace alignment::core::refinement {

using errors::BinaryKmerError;
using errors::KmerTableError;

namespace {

// At two bits per base, 32 bases fill the 64 bits of BinaryKmer::bits.
constexpr std::uint64_t kMaxKmerLength = 32;
constexpr std::size_t kReadBufferSize = 8192;

// Upper-cases ASCII letters and the Latin-1 lower-case letters (U+00E0..U+00FE but U+00F7);
// other characters are kept as they are. Only A, C, G, T and U are accepted afterwards, so
// this only decides how a rejected character is shown.
std::string to_upper_ascii(std::string_view text) {
    std::string out(text);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (c >= 'a' && c <= 'z') {
            out[i] = static_cast<char>(c - 'a' + 'A');
        } else if (c == 0xC3 && i + 1 < out.size()) {
            const auto next = static_cast<unsigned char>(out[i + 1]);
            if (next >= 0xA0 && next <= 0xBE && next != 0xB7) {
                // Both cases share the lead byte C3, so the length in bytes does not change: C3 A9
                // becomes C3 89.
                out[i + 1] = static_cast<char>(next - 0x20);
            }
            ++i;
        }
    }
    return out;
}

// Length in bytes of the UTF-8 sequence starting with `lead` (1 for anything malformed).
std::size_t utf8_sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0U) == 0xC0U) return 2;
    if ((lead & 0xF0U) == 0xE0U) return 3;
    if ((lead & 0xF8U) == 0xF0U) return 4;
    return 1;
}

// 2-bit code of a base byte in either case; -1 for anything else.
constexpr std::array<std::int8_t, 256> make_base_codes() {
    std::array<std::int8_t, 256> codes{};
    codes.fill(-1);
    codes['A'] = 0;
    codes['a'] = 0;
    codes['C'] = 1;
    codes['c'] = 1;
    codes['G'] = 2;
    codes['g'] = 2;
    codes['T'] = 3;
    codes['t'] = 3;
    codes['U'] = 3;
    codes['u'] = 3;
    return codes;
}
constexpr std::array<std::int8_t, 256> kBaseCodes = make_base_codes();

// A strict weak order on floats that is total (NaN after every number).
bool float_less(float a, float b) {
    const bool a_nan = std::isnan(a);
    const bool b_nan = std::isnan(b);
    // Plain < is false for each comparison with NaN, which would make NaN equivalent to every
    // number and break the ordering that sorting requires. Two NaN values count as equivalent
    // here.
    if (a_nan || b_nan) {
        return !a_nan && b_nan;
    }
    return a < b;
}

// Picks the k-mer position whose base best explains the level order, by the Kruskal-Wallis H
// statistic over ranks grouped by base. `kmers` must be sorted by level, since the index serves as
// the rank. Each base has to occur at each position, or a count of 0 would divide; the complete
// table built by from_stream ensures this with 4^(k-1) k-mers per group. `found` stays false only
// for k = 0.
std::uint64_t dominant_base_of(const std::vector<BinaryKmer>& kmers, std::uint64_t k, bool& found) {
    const std::size_t n = kmers.size();
    std::array<std::vector<std::uint64_t>, 4> ranks;
    double best_h = 0.0;
    std::uint64_t best = 0;
    found = false;
    for (std::uint64_t j = 0; j < k; ++j) {
        for (auto& r : ranks) {
            r.clear();
            r.reserve(n / 4);
        }
        // The first base sits in the highest bits: for k = 3, position 0 needs a shift of 4.
        const std::uint64_t shift = 2 * (k - 1 - j);
        for (std::size_t rank = 0; rank < n; ++rank) {
            const auto code = static_cast<std::size_t>((kmers[rank].bits >> shift) & 3U);
            ranks[code].push_back(rank);
        }
        std::array<double, 4> sums{};
        std::array<double, 4> counts{};
        for (std::size_t g = 0; g < 4; ++g) {
            double s = 0.0;
            for (const std::uint64_t r : ranks[g]) {
                s += static_cast<double>(r);
            }
            sums[g] = s;
            counts[g] = static_cast<double>(ranks[g].size());
        }
        const double total = counts[0] + counts[1] + counts[2] + counts[3];
        double terms = sums[0] * sums[0] / counts[0];
        terms += sums[1] * sums[1] / counts[1];
        terms += sums[2] * sums[2] / counts[2];
        terms += sums[3] * sums[3] / counts[3];
        // Ranks count from 0, which moves H by the same amount at every position and leaves the
        // choice unchanged. For k = 1 the rank sums are 0 to 3 in some order, so H = 12 / 20 * 14
        // - 15 = -6.6.
        const double h = 12.0 / (total * (total + 1.0)) * terms + (total + 1.0) * -3.0;
        // A later position replaces the best unless the best is strictly greater.
        if (!found || !(best_h > h)) {
            best_h = h;
            best = j;
        }
        found = true;
    }
    return best;
}

}  // namespace

// Packs the bases into `bits`, first base highest: GAT gives (2 * 4 + 0) * 4 + 3 = 35. U is stored
// like T. Empty text gives length 0, which from_stream rejects itself.
std::expected<BinaryKmer, BinaryKmerError> BinaryKmer::from_string(std::string_view text) {
    const std::string upper = to_upper_ascii(text);
    if (upper.size() > kMaxKmerLength) {
        return std::unexpected(BinaryKmerError::invalid_k(upper.size()));
    }
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < upper.size();) {
        const auto byte = static_cast<unsigned char>(upper[i]);
        std::uint64_t code = 0;
        switch (byte) {
            case 'A':
                code = 0;
                break;
            case 'C':
                code = 1;
                break;
            case 'G':
                code = 2;
                break;
            case 'T':
            case 'U':
                code = 3;
                break;
            default: {
                // Limited to the bytes that remain, as a broken sequence may promise more.
                const std::size_t len = std::min(utf8_sequence_length(byte), upper.size() - i);
                return std::unexpected(BinaryKmerError::invalid_nucleotide(upper.substr(i, len)));
            }
        }
        bits = bits * 4 + code;
        ++i;
    }
    return BinaryKmer{.bits = bits, .length = upper.size()};
}

// Reads bases from the low bits, so it fills the text from the end. A base given as U comes back
// as T.
std::string BinaryKmer::to_string() const {
    static constexpr char kLetters[] = "ACGT";
    std::string out(length, 'A');
    std::uint64_t b = bits;
    for (std::uint64_t i = length; i > 0; --i) {
        out[i - 1] = kLetters[b & 3U];
        b >>= 2;
    }
    return out;
}

std::expected<char, BinaryKmerError> BinaryKmer::base_at(std::uint64_t j) const {
    // A larger `j` would make the unsigned shift below wrap. For GAT (35), position 0 shifts by 4
    // and gives 2, a G.
    if (j >= length) {
        return std::unexpected(BinaryKmerError::position_out_of_bounds(j, length));
    }
    static constexpr char kLetters[] = "ACGT";
    return kLetters[(bits >> (2 * (length - 1 - j))) & 3U];
}

std::expected<KmerTable, KmerTableError> KmerTable::create(const std::filesystem::path& path) {
    QLOG_INFO("Initializing KmerTable from path: {}", helper::utf8::path_display(path));
    // A directory opens like a file on Linux but cannot be read: report it as the read would.
    std::error_code ec;
    // With `ec`, a failed check counts as no directory, and the open below then reports the error.
    if (std::filesystem::is_directory(path, ec)) {
        return std::unexpected(KmerTableError::io(helper::errors::os_error_text(EISDIR)));
    }
    std::ifstream input;
    std::array<char, kReadBufferSize> buffer{};
    input.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // Cleared so that an older error is not reported; a failed open that leaves errno at 0 is
    // given as ENOENT.
    errno = 0;
    input.open(path, std::ios::in | std::ios::binary);
    if (!input.is_open()) {
        const int err = errno != 0 ? errno : ENOENT;
        return std::unexpected(KmerTableError::io(helper::errors::os_error_text(err)));
    }
    return from_stream(input, path);
}

// Each non-empty line must be a k-mer, one tab and a level; the first bad line ends the load.
// Within a line the k-mer is checked before the level, which decides the error when both are
// wrong. Sorting has to come before dominant_base_of, which takes positions as ranks.
std::expected<KmerTable, KmerTableError> KmerTable::from_stream(std::istream& input,
                                                                const std::filesystem::path& path) {
    std::vector<BinaryKmer> file_kmers;
    std::vector<float> file_levels;
    std::unordered_set<BinaryKmer, BinaryKmerHash> seen;
    std::string line;
    while (std::getline(input, line)) {
        // A carriage return goes only together with the line feed after it.
        const bool had_line_feed = !input.eof();
        // getline reaches the end of the stream only on a last line without a line feed, and such
        // a line keeps its carriage return.
        if (had_line_feed && !line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!helper::utf8::is_valid(line)) {
            return std::unexpected(KmerTableError::io("stream did not contain valid UTF-8"));
        }
        if (line.empty()) {
            continue;
        }
        const auto fields = static_cast<std::uint64_t>(std::ranges::count(line, '\t')) + 1;
        if (fields != 2) {
            return std::unexpected(KmerTableError::line_parsing(fields));
        }
        const std::size_t tab = line.find('\t');
        const std::string_view kmer_text(line.data(), tab);
        const std::string_view level_text(line.data() + tab + 1, line.size() - tab - 1);
        auto kmer = BinaryKmer::from_string(kmer_text);
        if (!kmer) {
            return std::unexpected(KmerTableError::binary(kmer.error()));
        }
        if (kmer->length == 0) {
            return std::unexpected(KmerTableError::simple(KmerTableError::Kind::EmptyKmer));
        }
        // An odd k of at most 32 is at most 31, so the shift by 2 * k below stays under 64.
        if (kmer->length % 2 == 0) {
            return std::unexpected(KmerTableError::even_k(kmer->length));
        }
        auto level = helper::parse::parse_f32(level_text);
        if (!level) {
            return std::unexpected(KmerTableError::level_conversion(level.error()));
        }
        if (!std::isfinite(*level)) {
            return std::unexpected(KmerTableError::non_finite_level(kmer->to_string()));
        }
        if (!file_kmers.empty() && kmer->length != file_kmers.front().length) {
            return std::unexpected(KmerTableError::kmer_length_mismatch(kmer->length, file_kmers.front().length));
        }
        // Compared in packed form, so ACU and act count as the same k-mer.
        if (!seen.insert(*kmer).second) {
            return std::unexpected(KmerTableError::duplicate_kmer(kmer->to_string()));
        }
        file_kmers.push_back(*kmer);
        file_levels.push_back(*level);
    }
    // getline stops the loop both at the end and on a read error; bad() tells them apart.
    if (input.bad()) {
        return std::unexpected(KmerTableError::io("failed to read the file"));
    }
    if (file_kmers.empty()) {
        return std::unexpected(KmerTableError::simple(KmerTableError::Kind::FileIsEmpty));
    }
    const std::uint64_t k = file_kmers.front().length;
    const std::uint64_t expected = std::uint64_t{1} << (2 * k);
    // The k-mers are distinct and of one length, so there cannot be more than 4^k. Passing this
    // check means that every one is present, for example 1024 for k = 5.
    if (file_kmers.size() < expected) {
        return std::unexpected(KmerTableError::too_few_entries(file_kmers.size(), expected));
    }

    std::vector<std::size_t> order(file_kmers.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Equal levels keep their file order, which fixes their ranks in dominant_base_of.
    std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return float_less(file_levels[a], file_levels[b]); });

    KmerTable table;
    table.path_ = path;
    table.k_ = k;
    table.kmers_.reserve(order.size());
    table.levels_.reserve(order.size());
    table.kmer_to_index_.reserve(order.size());
    for (std::size_t pos = 0; pos < order.size(); ++pos) {
        table.kmers_.push_back(file_kmers[order[pos]]);
        table.levels_.push_back(file_levels[order[pos]]);
        table.kmer_to_index_.emplace(file_kmers[order[pos]], pos);
    }
    bool found = false;
    table.dominant_base_ = dominant_base_of(table.kmers_, k, found);
    if (!found) {
        return std::unexpected(KmerTableError::simple(KmerTableError::Kind::ArgMax));
    }
    // The table has 4^k entries, so their texts are made only when they will be logged.
    if (QLOG_ENABLED(Debug)) {
        std::vector<std::string> texts;
        texts.reserve(table.kmers_.size());
        for (const auto& km : table.kmers_) {
            texts.push_back(km.to_string());
        }
        QLOG_DEBUG("Initialized KmerTable: k = {}, kmers = {}, levels = {}, dominant_base = {}", k,
                   helper::logger::get_log_vector_sample(texts, 10),
                   helper::logger::get_log_vector_sample(table.levels_, 10), table.dominant_base_);
    }
    return table;
}

// Centres the levels on their median and divides by the scaled median absolute deviation (MAD).
// Levels 1, 2, 3, 4 have median 2.5, deviations 1.5, 0.5, 0.5, 1.5 and MAD 1, so 4 becomes 1.5 /
// 1.4826, about 1.01. Errors are returned before any level changes. The divisor is positive, so
// the sorted order and the index stay valid.
std::expected<void, KmerTableError> KmerTable::fix_gauge() {
    const auto m = helpers::median(levels_);
    if (!m) {
        return std::unexpected(KmerTableError::standardization("Could not determine the median"));
    }
    std::vector<float> deviations;
    deviations.reserve(levels_.size());
    for (const float level : levels_) {
        deviations.push_back(std::fabs(level - *m));
    }
    auto mad = helpers::median(deviations);
    if (!mad) {
        return std::unexpected(KmerTableError::standardization("Could not determine the MAD"));
    }
    // The factor makes the MAD of normally distributed values match their standard deviation. The
    // result is 0 when, for instance, all levels are equal.
    const float scaled_mad = *mad * 1.4826F;
    if (scaled_mad == 0.0F) {
        return std::unexpected(KmerTableError::standardization("Zero division"));
    }
    for (float& level : levels_) {
        level = (level - *m) / scaled_mad;
    }
    return {};
}

// Gives each window's level to the sequence position of its dominant base. The result is as long
// as the sequence; the first dominant_base_ and the last k - 1 - dominant_base_ entries stay 0.
// With 10 bases, k = 5 and dominant base 2, the six windows fill positions 2 to 7.
std::expected<std::vector<float>, KmerTableError> KmerTable::extract_levels(std::string_view sequence) const {
    if (sequence.size() < k_) {
        return std::unexpected(KmerTableError::sequence_too_short(sequence.size(), k_));
    }
    std::vector<float> result(sequence.size(), 0.0F);
    if (k_ > kMaxKmerLength) {
        return std::unexpected(KmerTableError::binary(BinaryKmerError::invalid_k(k_)));
    }
    const std::size_t windows = sequence.size() - k_ + 1;
    for (std::size_t i = 0; i < windows; ++i) {
        // Packed in the same order as in BinaryKmer::from_string; otherwise the lookup would find
        // another k-mer's level.
        std::uint64_t bits = 0;
        for (std::size_t j = i; j < i + k_; ++j) {
            const auto byte = static_cast<unsigned char>(sequence[j]);
            const std::int8_t code = kBaseCodes[byte];
            if (code < 0) {
                // A byte is shown as the character of that code point.
                std::string shown;
                if (byte < 0x80) {
                    shown.assign(1, static_cast<char>(byte));
                } else {
                    // Two-byte UTF-8 form of the code point: E9 becomes C3 A9.
                    shown.push_back(static_cast<char>(0xC0U | (byte >> 6)));
                    shown.push_back(static_cast<char>(0x80U | (byte & 0x3FU)));
                }
                return std::unexpected(KmerTableError::binary(BinaryKmerError::invalid_nucleotide(std::move(shown))));
            }
            bits = bits * 4 + static_cast<std::uint64_t>(code);
        }
        auto level = get_from_binarykmer(BinaryKmer{.bits = bits, .length = k_});
        if (!level) {
            return std::unexpected(level.error());
        }
        result[i + dominant_base_] = level->get();
    }
    return result;
}

// The reference points into `levels_`, so it must not outlive the table, and a later fix_gauge
// changes the value behind it.
std::expected<std::reference_wrapper<const float>, KmerTableError> KmerTable::get_from_binarykmer(
    const BinaryKmer& kmer) const {
    if (kmer.length != k_) {
        return std::unexpected(KmerTableError::invalid_kmer_length(kmer.length, k_));
    }
    const auto it = kmer_to_index_.find(kmer);
    if (it == kmer_to_index_.end()) {
        return std::unexpected(KmerTableError::kmer_not_found(kmer.to_string()));
    }
    return std::cref(levels_[it->second]);
}

namespace helpers {

// Sorts a copy, because `values` views the caller's data and fix_gauge passes levels_, whose order
// must not change. For an even count the two middle values are averaged: 4, 1, 3, 2 gives 2.5.
std::optional<float> median(std::span<const float> values) {
    if (values.empty()) {
        return std::nullopt;
    }
    std::vector<float> sorted(values.begin(), values.end());
    std::ranges::stable_sort(sorted, float_less);
    const std::size_t n = sorted.size();
    if (n % 2 == 1) {
        return sorted[n / 2];
    }
    return (sorted[n / 2 - 1] + sorted[n / 2]) * 0.5F;
}

}  // namespace helpers

}  // namespace alignment::core::refinement
