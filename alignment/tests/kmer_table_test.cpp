/*
 * Checks the packing of k-mers into bits and the loading, lookup and standardisation of k-mer
 * level tables. Most tests build the table text in memory and pass it through load, while two go
 * through KmerTable::create and real paths. A loaded table is sorted by level and knows a dominant
 * base position, which decides where extract_levels writes each level. fix_gauge rescales the
 * levels in place, so tests that need the original levels load a table of their own.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "alignment/core/refinement/kmer_table.hpp"
#include "quorvel_testing/shared_data.hpp"

namespace {

using alignment::core::refinement::BinaryKmer;
using alignment::core::refinement::KmerTable;
using alignment::core::refinement::helpers::median;
using alignment::errors::KmerTableError;

// Reads index as a base-4 number whose last digit is the last base, so counting upwards gives
// lexicographic order. For k = 3, index 6 has the digits 0, 1, 2 and gives ACG. The loop runs from
// k down to 1 and uses i - 1 because an unsigned counter cannot go below 0.
std::string kmer_text(std::uint64_t index, std::uint64_t k) {
    std::string out(k, 'A');
    for (std::uint64_t i = k; i > 0; --i) {
        out[i - 1] = "ACGT"[index & 3U];
        index >>= 2;
    }
    return out;
}

// Every k-mer once in lexicographic order, with a level from `level_of(kmer)`.
std::string table_text(std::uint64_t k, const std::function<std::string(const std::string&)>& level_of,
                       const std::string& line_end = "\n") {
    std::string out;
    // Two bits per base give 4^k rows, for example 64 for k = 3. The shift needs k below 32, and
    // the text grows fourfold with each further base.
    for (std::uint64_t i = 0; i < (std::uint64_t{1} << (2 * k)); ++i) {
        const std::string kmer = kmer_text(i, k);
        out += kmer + "\t" + level_of(kmer) + line_end;
    }
    return out;
}

// Gives 0 to 3 for A, C, G and T. The base must be one of these upper-case letters, because find
// reports anything else as npos, not as a digit.
int code(char base) { return static_cast<int>(std::string("ACGT").find(base)); }

// The second argument is only a label here: the text comes from the stream, and the table later
// returns the label as its path.
std::expected<KmerTable, KmerTableError> load(const std::string& text) {
    std::istringstream in(text);
    return KmerTable::from_stream(in, "table.txt");
}

// Level decided by the middle base of a 3-mer, plus a small part by the others.
std::string middle_dominated(const std::string& kmer) {
    // ACG gives 10 * 1 + 0 + 0.5 * 2 = 11. The outer bases add at most 4.5, so the level ranges of
    // the four middle bases never overlap. Some levels do tie: AAG and CAA both give 1.
    return std::to_string(10 * code(kmer[1]) + code(kmer[0]) + 0.5 * code(kmer[2]));
}

TEST(BinaryKmer, PackingAndText) {
    auto kmer = BinaryKmer::from_string("acgU");
    ASSERT_TRUE(kmer.has_value());
    // Each base takes two bits, A = 00 to T = 11, with the first base in the highest pair. Lower
    // case is accepted and U packs as T, so the text comes back as ACGT.
    EXPECT_EQ(kmer->bits, 0b00011011U);
    EXPECT_EQ(kmer->length, 4U);
    EXPECT_EQ(kmer->to_string(), "ACGT");
    EXPECT_EQ(*kmer->base_at(0), 'A');
    EXPECT_EQ(*kmer->base_at(3), 'T');
    EXPECT_EQ(kmer->base_at(4).error().message(), "Position out of bounds: 4 (k=4)");

    auto empty = BinaryKmer::from_string("");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->length, 0U);
    // 32 bases of two bits fill 64 bits exactly, and a run of T sets every one of them. This is
    // the longest k-mer that fits, and 33 is refused.
    EXPECT_EQ(BinaryKmer::from_string(std::string(32, 'T'))->to_string(), std::string(32, 'T'));
    EXPECT_EQ(BinaryKmer::from_string(std::string(33, 'A')).error().message(), "Invalid k: 33 (max. length is 32)");
    EXPECT_EQ(BinaryKmer::from_string("ACN").error().message(), "Invalid nucleotide: N");
    // The message names the whole character in upper case, not the first byte of its UTF-8 form.
    EXPECT_EQ(BinaryKmer::from_string("Aé").error().message(), "Invalid nucleotide: É");
}

TEST(KmerTable, LoadsSortsAndIndexes) {
    auto table = load(table_text(3, middle_dominated));
    ASSERT_TRUE(table.has_value()) << table.error().message();
    EXPECT_EQ(table->k(), 3U);
    ASSERT_EQ(table->levels().size(), 64U);
    EXPECT_TRUE(std::is_sorted(table->levels().begin(), table->levels().end()));
    EXPECT_EQ(table->kmers().front().to_string(), "AAA");
    EXPECT_EQ(table->kmers().back().to_string(), "TTT");
    // Position 1 is the middle base, which moves the level by up to 30, against 3 for the first
    // base and 1.5 for the last.
    EXPECT_EQ(table->dominant_base(), 1U);
    EXPECT_EQ(table->path(), std::filesystem::path("table.txt"));
    for (std::size_t i = 0; i < table->kmers().size(); ++i) {
        auto level = table->get_from_binarykmer(table->kmers()[i]);
        ASSERT_TRUE(level.has_value());
        // Comparing addresses proves that the lookup returns the very entry at index i. Comparing
        // values would let k-mers with tied levels stand in for each other.
        EXPECT_EQ(&level->get(), &table->levels()[i]);
    }
}

TEST(KmerTable, CrLfAndLowerCaseAndEmptyLinesLoadTheSame) {
    auto plain = load(table_text(3, middle_dominated));
    // Blank lines come before and after the rows, in both line-ending styles, and must be skipped
    // without counting as entries.
    std::string other = "\r\n\n" + table_text(3, middle_dominated, "\r\n");
    for (char& c : other) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    other += "\n\n";
    auto variant = load(other);
    ASSERT_TRUE(plain.has_value());
    ASSERT_TRUE(variant.has_value()) << variant.error().message();
    EXPECT_EQ(plain->levels(), variant->levels());
    EXPECT_EQ(plain->kmers(), variant->kmers());
    EXPECT_EQ(plain->dominant_base(), variant->dominant_base());
}

// With all levels equal, sorting must keep the order of the input, so A stays first and T last.
TEST(KmerTable, StableOrderForEqualLevels) {
    auto table = load(table_text(1, [](const std::string&) { return std::string("1.5"); }));
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->kmers()[0].to_string(), "A");
    EXPECT_EQ(table->kmers()[3].to_string(), "T");
    EXPECT_EQ(table->dominant_base(), 0U);  // k = 1: the only position
}

TEST(KmerTable, EqualStatisticsChooseTheLaterPosition) {
    // Levels symmetric in the first and last base; equal levels come in an order that keeps
    // the rank sums symmetric too, so positions 0 and 2 tie exactly.
    std::string text;
    for (int b1 = 0; b1 < 4; ++b1) {
        for (int i0 = 0; i0 < 4; ++i0) {
            // The direction of b0 flips with every b1. AAT therefore comes before TAA, while TCA
            // comes before ACT, and neither outer position gains from the order of its ties.
            const int b0 = (b1 % 2 == 0) ? i0 : 3 - i0;
            for (int b2 = 0; b2 < 4; ++b2) {
                const std::string kmer{"ACGT"[b0], "ACGT"[b1], "ACGT"[b2]};
                const int spread = b0 > b2 ? b0 - b2 : b2 - b0;
                // The level is the sum of the outer codes, then b1 and their distance as decimals.
                // ACT and TCA both become 3.13, so swapping the outer bases never changes a level.
                text += kmer + "\t" + std::to_string(b0 + b2) + "." + std::to_string(b1) + std::to_string(spread) + "\n";
            }
        }
    }
    auto table = load(text);
    ASSERT_TRUE(table.has_value()) << table.error().message();
    EXPECT_EQ(table->dominant_base(), 2U);
}

TEST(KmerTable, LoadErrors) {
    // A valid table to damage in single places. Putting a header in front tests the first line,
    // and cutting at the last TTT drops the final row and leaves 63 of 64.
    const std::string full3 = table_text(3, middle_dominated);
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    };
    // Many cases hold just one or two rows and still expect an error about a row, so row errors
    // take precedence over the missing-entry count. ACU and act pack to the same bits and are
    // reported as a duplicate under the spelling ACT.
    const std::vector<Case> cases{
        {"empty file", "", "File is empty"},
        {"only empty lines", "\n\n\r\n", "File is empty"},
        {"header line", "kmer\tlevel\n" + full3, "Binary k-mer error: Invalid nucleotide: K"},
        {"space only", " \n", "Line Parsing error: (found 1 columns, expected 2)"},
        {"trailing tab", "ACG\t1.0\t\n", "Line Parsing error: (found 3 columns, expected 2)"},
        {"space separated", "ACG 1.0\n", "Line Parsing error: (found 1 columns, expected 2)"},
        {"even k", "AC\t1.0\n", "Invalid kmer: k (2) is even"},
        {"empty kmer", "\t1.0\n", "Empty kmer"},
        {"too long", std::string(33, 'A') + "\t1.0\n", "Binary k-mer error: Invalid k: 33 (max. length is 32)"},
        {"N in kmer", "ANA\t1.0\n", "Binary k-mer error: Invalid nucleotide: N"},
        {"empty level", "ACG\t\n", "Could not convert level to f32: cannot parse float from empty string"},
        {"bad level", "ACG\t1.0x\n", "Could not convert level to f32: invalid float literal"},
        {"padded level", "ACG\t 1.0\n", "Could not convert level to f32: invalid float literal"},
        {"length mismatch", "ACG\t1.0\nACGTA\t2.0\n", "Kmer length (5) differs from rest (3)"},
        {"U and T spellings", "ACU\t1.0\nact\t2.0\n", "Duplicate kmer: ACT"},
        {"too few", full3.substr(0, full3.rfind("TTT")), "Kmer table contains fewer entries than expected (63 vs 64)"},
        // A level that is not a finite number would leave the order of the table undefined
        // or fail every read's refinement; a decimal beyond the f32 range reads as infinite.
        {"NaN level", "ACG\tNaN\n", "Level of kmer ACG is not a finite number"},
        {"infinite level", "ACG\t1.0\nacc\tinf\n", "Level of kmer ACC is not a finite number"},
        {"negative infinite level", "ACG\t-Infinity\n", "Level of kmer ACG is not a finite number"},
        {"level beyond f32", "ACG\t1e40\n", "Level of kmer ACG is not a finite number"},
        {"negative level beyond f32", "ACG\t-3.5e38\n", "Level of kmer ACG is not a finite number"},
        {"invalid UTF-8", "AC\xff\t1.0\n", "IO Error: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        auto table = load(c.text);
        ASSERT_FALSE(table.has_value()) << c.name;
        EXPECT_EQ(table.error().message(), c.message) << c.name;
    }
}

// The counterpart of the out-of-range cases above: 3.4028234e38 rounds to the largest finite float
// and must load, whereas 1e40 is refused.
TEST(KmerTable, LargestFiniteLevelsAreKept) {
    auto table = load(table_text(1, [](const std::string& kmer) {
        return kmer == "C" ? std::string("-3.4e38") : kmer == "G" ? std::string("3.4028234e38") : std::string("0.25");
    }));
    ASSERT_TRUE(table.has_value()) << table.error().message();
    EXPECT_EQ(table->kmers().front().to_string(), "C");
    EXPECT_EQ(table->kmers().back().to_string(), "G");
    EXPECT_EQ(table->levels().back(), std::numeric_limits<float>::max());
}

TEST(KmerTable, CreateFromFileAndMissingFile) {
    // The process id keeps test processes that run at the same time out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("quorvel_kmer_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "levels.txt";
    {
        // The inner scope closes the stream, which flushes the rows to disk before create reads
        // the file.
        std::ofstream out(path);
        out << table_text(3, middle_dominated);
    }
    auto table = KmerTable::create(path);
    ASSERT_TRUE(table.has_value()) << table.error().message();
    EXPECT_EQ(table->path(), path);
    EXPECT_EQ(table->levels().size(), 64U);

    auto missing = KmerTable::create(dir / "absent.txt");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "IO Error: No such file or directory (os error 2)");
    // A directory exists but cannot be read as a file, so it must give its own system error and
    // not pass as an empty table.
    auto directory = KmerTable::create(dir);
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error().message(), "IO Error: Is a directory (os error 21)");
    std::filesystem::remove_all(dir);
}

TEST(KmerTable, ExtractLevels) {
    auto table = load(table_text(3, middle_dominated));
    ASSERT_TRUE(table.has_value());
    const float acg = table->get_from_binarykmer(*BinaryKmer::from_string("ACG"))->get();
    const float cgt = table->get_from_binarykmer(*BinaryKmer::from_string("CGT"))->get();

    // A sequence of exactly k bases holds one k-mer. Its level goes to the dominant position, and
    // the positions without a k-mer of their own stay 0.
    auto exact = table->extract_levels("ACG");
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(*exact, (std::vector<float>{0.0F, acg, 0.0F}));  // dominant base 1

    // Four bases hold two 3-mers, starting at 0 and 1, whose levels land at 1 and 2. With the
    // levels of middle_dominated this gives 0, 11, 22.5, 0. The output is always as long as the
    // sequence, with k - 1 zeros around the levels.
    auto mixed = table->extract_levels("acgu");
    ASSERT_TRUE(mixed.has_value());
    EXPECT_EQ(*mixed, (std::vector<float>{0.0F, acg, cgt, 0.0F}));

    struct Case {
        std::string sequence;
        std::string message;
    };
    const std::vector<Case> errors{
        {"AC", "Provided sequence is too short: 2 (must be at least k=3)"},
        {"ACNGT", "Binary k-mer error: Invalid nucleotide: N"},
        {"AC-GT", "Binary k-mer error: Invalid nucleotide: -"},
    };
    for (const auto& c : errors) {
        auto levels = table->extract_levels(c.sequence);
        ASSERT_FALSE(levels.has_value()) << c.sequence;
        EXPECT_EQ(levels.error().message(), c.message);
    }
    // A lookup needs a k-mer of the table's own length; a longer one is an error and is not cut to
    // fit.
    EXPECT_EQ(table->get_from_binarykmer(*BinaryKmer::from_string("ACGTA")).error().message(),
              "Invalid kmer length: 5 (expected 3)");
}

TEST(KmerTable, FixGauge) {
    // Levels 0..3 for A, C, G, T: median 1.5, MAD 1.0 * 1.4826.
    auto table = load(table_text(1, [](const std::string& kmer) { return std::to_string(code(kmer[0])); }));
    ASSERT_TRUE(table.has_value());
    ASSERT_TRUE(table->fix_gauge().has_value());
    // The distances from the median are 1.5, 0.5, 0.5 and 1.5, whose median is 1. The expected
    // values use the same float operations, since EXPECT_EQ on vectors allows no rounding
    // difference.
    const float mad = 1.0F * 1.4826F;
    EXPECT_EQ(table->levels(), (std::vector<float>{(0.0F - 1.5F) / mad, (1.0F - 1.5F) / mad, (2.0F - 1.5F) / mad,
                                                   (3.0F - 1.5F) / mad}));
    EXPECT_EQ(table->kmers().front().to_string(), "A");

    // Equal levels have a spread of 0, which cannot be divided by. The error must come before any
    // level is changed, as the last check shows.
    auto flat = load(table_text(1, [](const std::string&) { return std::string("2"); }));
    ASSERT_TRUE(flat.has_value());
    auto failed = flat->fix_gauge();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "Standardization error: Zero division");
    EXPECT_EQ(flat->levels(), (std::vector<float>(4, 2.0F)));
}

TEST(KmerTable, RealRna002Table) {
    QUORVEL_REQUIRE_SHARED_FILE(path, "rna002/rna002_5mer_levels_v1.txt");
    auto table = KmerTable::create(path);
    ASSERT_TRUE(table.has_value()) << table.error().message();
    EXPECT_EQ(table->k(), 5U);
    EXPECT_EQ(table->levels().size(), 1024U);
    EXPECT_TRUE(std::is_sorted(table->levels().begin(), table->levels().end()));
    EXPECT_LT(table->dominant_base(), 5U);
    auto levels = table->extract_levels("ACGUACGTTGCA");
    ASSERT_TRUE(levels.has_value());
    EXPECT_EQ(levels->size(), 12U);
    ASSERT_TRUE(table->fix_gauge().has_value());
    // Standardised: the median level is 0.
    EXPECT_NEAR(*median(table->levels()), 0.0F, 1e-6F);
    // Subtracting the median and dividing by a positive spread keeps the order, so the table needs
    // no new sort after fix_gauge.
    EXPECT_TRUE(std::is_sorted(table->levels().begin(), table->levels().end()));
}

// The input need not be sorted. An even count averages the two middle values, here (2 + 3) / 2 =
// 2.5, and an empty input gives no value instead of a number.
TEST(Median, Cases) {
    EXPECT_EQ(median(std::vector<float>{3, 1, 2}), 2.0F);
    EXPECT_EQ(median(std::vector<float>{4, 1, 3, 2}), 2.5F);
    EXPECT_EQ(median(std::vector<float>{7}), 7.0F);
    EXPECT_FALSE(median(std::vector<float>{}).has_value());
}

}  // namespace
