/*
 * Checks how motif filters are built and applied, from single letters up to the matches reported
 * for a read. Most cases go through Filter::from_filter_source with either a list of strings or a
 * file, then unpack the Motifs from the filter's value or ask the filter for hits and
 * equal_lengths. Failures come back as values, and their messages are compared exactly, so a
 * change of wording in the library shows up here.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "reformat/core/filter.hpp"

namespace {

using reformat::core::Row;
using reformat::core::filter::Filter;
using reformat::core::filter::MatchedFilterInfo;
using reformat::core::filter::Motif;
using reformat::core::filter::Motifs;
using reformat::execute::config::FilterSource;

// Owns one file on disk for the length of a scope. The process id and a static counter keep names
// apart between test processes and between instances in one process.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("quorvel_motif_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".fa");
    // Binary mode keeps "\r\n" and invalid bytes as given. The unnamed stream closes at the end of
    // the statement, so the content is on disk before a test opens the path.
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() {
    // The error_code overload does not throw, which matters in a destructor.
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

const char* const kInvalid =
    "Motifs error: Motif error: Motif contains invalid characters. Only 'A', 'C', 'G' and 'U'/'T' is allowed.";

TEST(Motif, Normalisation) {
  struct Case {
    const char* text;
    const char* sequence;  // nullptr: invalid
  };
  // Letters are upper-cased and U becomes T, so "uGcA" gives "TGCA". An empty text is valid, while
  // N, blanks, '-' and non-ASCII bytes are refused.
  const Case cases[] = {{"acg", "ACG"}, {"UUA", "TTA"}, {"uGcA", "TGCA"}, {"", ""},
                        {"ACGN", nullptr}, {"AC G", nullptr}, {"AC-G", nullptr}, {"\xc3\xa1", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto motif = Motif::create("m", c.text);
    if (c.sequence == nullptr) {
      ASSERT_FALSE(motif);
      continue;
    }
    ASSERT_TRUE(motif);
    EXPECT_EQ(motif->sequence, c.sequence);
    EXPECT_EQ(motif->name, "m");
  }
}

TEST(MotifStrings, NamedByPosition) {
  // Bare strings carry no name, so each gets "motif" plus its zero-based position.
  auto filter = Filter::from_filter_source(FilterSource{FilterSource::Motifs{{"acg", "UUA"}}});
  ASSERT_TRUE(filter);
  const auto& motifs = std::get<Motifs>(filter->value()).motifs();
  EXPECT_EQ(motifs, (std::vector<Motif>{{"motif0", "ACG"}, {"motif1", "TTA"}}));

  // One bad entry fails the whole list; the valid "ACG" before it is not kept.
  auto bad = Filter::from_filter_source(FilterSource{FilterSource::Motifs{{"ACG", "ACGN"}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), kInvalid);

  auto wrong_source = Motifs::from_filter_source(FilterSource{FilterSource::RefRegions{{"chr1:1-2"}}});
  ASSERT_FALSE(wrong_source);
  EXPECT_EQ(wrong_source.error().message(), "Invalid filter source. Can not parse motifs from reference regions");
}

TEST(MotifMatching, EveryWindowGroupedByMotif) {
  struct Case {
    std::vector<std::string> motifs;
    const char* sequence;
    std::vector<MatchedFilterInfo> hits;
  };
  // Hits are zero-based with an exclusive end, and overlaps count: "AA" in "AAAA" gives three.
  // They are ordered by motif first, so in "ACGACG" the hits of "CG" at 1 and 4 come before the
  // hit of "AC" at 0.
  const Case cases[] = {
      {{"AA"}, "AAAA", {{"motif0", 0, 2}, {"motif0", 1, 3}, {"motif0", 2, 4}}},
      {{"ACGTACGTAC"}, "ACGTACGTA", {}},  // motif longer than the read
      {{"CG", "AC"}, "ACGACG", {{"motif0", 1, 3}, {"motif0", 4, 6}, {"motif1", 0, 2}, {"motif1", 3, 5}}},
      {{"ACG"}, "ACG", {{"motif0", 0, 3}}},
      {{"ACG"}, "NNNNN", {}},  // a read without sequence column never matches
      {{"", "A"}, "CA", {{"motif1", 1, 2}}},  // an empty motif never matches
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sequence);
    auto filter = Filter::from_filter_source(FilterSource{FilterSource::Motifs{c.motifs}});
    ASSERT_TRUE(filter);
    auto row = Row::create({}, {}, c.sequence, {}, std::nullopt, std::nullopt);
    auto hits = filter->hits(*row);
    // The result has two layers: the outer one carries an error, the inner one is empty when
    // nothing matched.
    ASSERT_TRUE(hits);  // motif filters need no reference span
    if (c.hits.empty()) {
      EXPECT_FALSE(*hits);
    } else {
      ASSERT_TRUE(*hits);
      EXPECT_EQ(**hits, c.hits);
    }
  }
}

TEST(MotifFile, HeadersSequencesAndOrder) {
  TempFile fasta(
      "ignored before the first header\n"
      ">m1 first\n"
      "ACG\n"
      "  TT  \r\n"
      "\n"
      ">m2\n"
      "tta\n"
      ">m1 first\n"
      "uu");
  auto filter = Filter::from_filter_source(FilterSource{FilterSource::MotifsFile{fasta.path()}});
  ASSERT_TRUE(filter) << filter.error().message();
  const auto& motifs = std::get<Motifs>(filter->value()).motifs();
  // Lines are trimmed and joined until the next header, so "ACG" and "  TT  " give "ACGTT". The
  // whole header text is the name, and a repeated header makes a second motif.
  EXPECT_EQ(motifs, (std::vector<Motif>{{"m1 first", "ACGTT"}, {"m2", "TTA"}, {"m1 first", "TT"}}));
  EXPECT_EQ(filter->equal_lengths(), std::make_pair(false, std::uint64_t{5}));
}

TEST(MotifFile, EmptyAndFailingFiles) {
  // Without a header all lines are dropped, which gives a valid filter with no motifs.
  TempFile no_header("ACGT\nACGT\n");
  auto empty = Filter::from_filter_source(FilterSource{FilterSource::MotifsFile{no_header.path()}});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::get<Motifs>(empty->value()).motifs().empty());
  EXPECT_FALSE(empty->equal_lengths().first);

  TempFile header_only(">a\n>b\nAC\n");
  auto empty_motif = Filter::from_filter_source(FilterSource{FilterSource::MotifsFile{header_only.path()}});
  ASSERT_TRUE(empty_motif);
  EXPECT_EQ(std::get<Motifs>(empty_motif->value()).motifs(), (std::vector<Motif>{{"a", ""}, {"b", "AC"}}));

  struct Case {
    const char* what;
    std::string content;
    std::string message;
  };
  // The second case puts the bad letter in the last motif, which no later header closes, so the
  // check must also run at the end of the file.
  const Case cases[] = {
      {"invalid letter", ">a\nACX\n>b\nAC\n", kInvalid},
      {"invalid last motif", ">a\nAC\n>b\nN", kInvalid},
      {"invalid UTF-8", ">a\nAC\xfe\n", "Motifs error: IO error: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile file(c.content);
    auto filter = Filter::from_filter_source(FilterSource{FilterSource::MotifsFile{file.path()}});
    ASSERT_FALSE(filter);
    EXPECT_EQ(filter.error().message(), c.message);
  }
  auto missing = Filter::from_filter_source(FilterSource{FilterSource::MotifsFile{"/nonexistent/quorvel/m.fa"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Motifs error: IO error: No such file or directory (os error 2)");
}

TEST(MotifFilter, EqualLengths) {
  struct Case {
    std::vector<std::string> motifs;
    bool equal;
    std::uint64_t length;
  };
  const Case cases[] = {{{"CCA", "TGG"}, true, 3}, {{"CCA", "TG"}, false, 3}, {{"A"}, true, 1}, {{}, false, 0}};
  for (const auto& c : cases) {
    auto filter = Filter::from_filter_source(FilterSource{FilterSource::Motifs{c.motifs}});
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->equal_lengths(), std::make_pair(c.equal, c.length));
  }
}

}  // namespace
