#pragma once
// The k-mer level table: the expected current level of every k-mer of one odd length k, and
// the position inside the k-mer whose base dominates the level.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "alignment/errors/refinement_errors.hpp"

namespace alignment::core::refinement {

// A k-mer packed two bits per base (A=0, C=1, G=2, T/U=3), the first base most significant.
struct BinaryKmer {
    std::uint64_t bits = 0;
    std::uint64_t length = 0;

    // Upper-cases the text and packs it; at most 32 bases.
    static std::expected<BinaryKmer, errors::BinaryKmerError> from_string(std::string_view text);
    // One upper-case letter A, C, G or T per base.
    [[nodiscard]] std::string to_string() const;
    // The base at position j (0 = first) as an upper-case letter.
    [[nodiscard]] std::expected<char, errors::BinaryKmerError> base_at(std::uint64_t j) const;

    bool operator==(const BinaryKmer&) const = default;
};

struct BinaryKmerHash {
    std::size_t operator()(const BinaryKmer& kmer) const noexcept {
        std::uint64_t h = kmer.bits * 0x9E3779B97F4A7C15ULL;
        h ^= (kmer.length + 0x632BE59BD9B4E019ULL) + (h << 6) + (h >> 2);
        return static_cast<std::size_t>(h ^ (h >> 31));
    }
};

class KmerTable {
public:
    // Reads and checks the table file (one "kmer<TAB>level" per line).
    static std::expected<KmerTable, errors::KmerTableError> create(const std::filesystem::path& path);
    // The same from an open stream; `path` is only recorded.
    static std::expected<KmerTable, errors::KmerTableError> from_stream(std::istream& input,
                                                                        const std::filesystem::path& path);

    // Standardises the levels by median and scaled MAD; on failure the levels stay unchanged.
    std::expected<void, errors::KmerTableError> fix_gauge();

    // One level per base of the sequence; the first dominant_base and the last
    // k - 1 - dominant_base entries are 0.0.
    [[nodiscard]] std::expected<std::vector<float>, errors::KmerTableError> extract_levels(
        std::string_view sequence) const;

    [[nodiscard]] std::expected<std::reference_wrapper<const float>, errors::KmerTableError> get_from_binarykmer(
        const BinaryKmer& kmer) const;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::uint64_t k() const { return k_; }
    [[nodiscard]] const std::vector<BinaryKmer>& kmers() const { return kmers_; }
    [[nodiscard]] const std::vector<float>& levels() const { return levels_; }
    [[nodiscard]] std::uint64_t dominant_base() const { return dominant_base_; }

private:
    KmerTable() = default;

    std::filesystem::path path_;
    std::uint64_t k_ = 0;
    std::vector<BinaryKmer> kmers_;
    std::vector<float> levels_;
    std::unordered_map<BinaryKmer, std::uint64_t, BinaryKmerHash> kmer_to_index_;
    std::uint64_t dominant_base_ = 0;
};

namespace helpers {
// The median (mean of the two middle values for an even count); nothing for an empty slice.
std::optional<float> median(std::span<const float> values);
}  // namespace helpers

}  // namespace alignment::core::refinement
