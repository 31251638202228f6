/*
 * Checks how region filters are built from strings, position lists and BED files, and how they are
 * matched against reads. The tests share one path: a FilterSource goes into a factory, which
 * returns either an error or a filter, and the filter is then inspected through its stored regions
 * or asked for hits on a synthetic row. Coordinates change form on the way: region and position
 * strings are 1-based with an inclusive end, while BED lines, stored regions and hit indices are
 * 0-based with an exclusive end. Error texts are mostly compared in full, so rewording a message
 * in the library breaks these tests.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "reformat/core/filter.hpp"

namespace {

using reformat::core::ReferenceRegion;
using reformat::core::Row;
using reformat::core::filter::Filter;
using reformat::core::filter::MatchedFilterInfo;
using reformat::core::filter::ReferenceRegions;
using reformat::execute::config::FilterSource;

// Owns a fresh directory for one test and deletes it with its contents on destruction, so paths
// obtained from it are usable only while the object lives.
class TempDir {
 public:
  TempDir() {
    static int counter = 0;
    // The process id keeps test processes running at the same time apart, and the counter
    // separates directories made within one process.
    path_ = std::filesystem::temp_directory_path() /
            ("quorvel_filter_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure through ec instead of throwing, since an exception
    // leaving a destructor would end the test run.
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path write(const std::string& name, const std::string& content) const {
    const auto file = path_ / name;
    // Binary mode keeps bytes such as \r\n and \xff unchanged. The temporary stream is destroyed
    // at the end of this statement, so the content is flushed and the file closed before the path
    // is handed out. Writing to an existing name replaces the old content, which lets a loop reuse
    // one file name.
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The stored regions of a built set, for one reference name.
std::vector<ReferenceRegion> stored(const ReferenceRegions& set, const std::string& name) {
  const auto found = set.regions().find(name);
  // An unknown name gives an empty vector, so a missing reference shows up as a failed comparison
  // in the caller rather than as a dereferenced end iterator.
  return found == set.regions().end() ? std::vector<ReferenceRegion>{} : found->second;
}

// Builds a mapped read whose span comes from its start and its number of bases: start 1001 with
// 500 bases covers [1000, 1500). The result of create is dereferenced unchecked, so callers must
// pass values it accepts.
Row row_on(std::string name, std::uint64_t start_1based, std::size_t bases, bool is_reverse = false) {
  return *Row::create({}, {}, std::string(bases, 'A'), {}, std::move(name), start_1based, is_reverse);
}

TEST(RegionStrings, StoredZeroBasedAndErrors) {
  struct Case {
    const char* text;
    std::uint64_t start;
    std::uint64_t end;
    const char* error;  // nullptr: accepted
  };
  // Only the start shifts on conversion: the inclusive 1-based end equals the exclusive 0-based
  // end, so 100-200 becomes [99, 200). Equal start and end is therefore valid here and means one
  // base.
  const Case cases[] = {
      {"chr1:100-200", 99, 200, nullptr},
      {"chr1:100-100", 99, 100, nullptr},  // a single base
      {"chr1:+5-10", 4, 10, nullptr},
      {"chr1:0-10", 0, 0,
       "Reference regions error: Reference region error: Sam-style coordinates can not start with 0, since they are "
       "1-based"},
      {"chr1:200-100", 0, 0,
       "Reference regions error: Reference region error: Invalid coordinates. Start (200) must be smaller than or "
       "equal to end (100)"},
      {"chr1", 0, 0,
       "Reference regions error: Reference region error: Failed to parse reference region from string 'chr1': ':' "
       "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto filter = Filter::from_filter_source(FilterSource{FilterSource::RefRegions{{c.text}}});
    if (c.error != nullptr) {
      ASSERT_FALSE(filter);
      EXPECT_EQ(filter.error().message(), c.error);
      // A rejected string has no filter to look into, so the checks below apply to accepted cases
      // alone.
      continue;
    }
    ASSERT_TRUE(filter) << filter.error().message();
    const auto& set = std::get<ReferenceRegions>(filter->value());
    EXPECT_EQ(stored(set, "chr1"), (std::vector<ReferenceRegion>{{"chr1", c.start, c.end}}));
  }
}

TEST(RegionStrings, FirstErrorEndsBuildingAndDuplicatesStay) {
  // The second and third strings are both bad. The message must name start 9, which shows that the
  // error reported is the first one in input order.
  auto bad = Filter::from_filter_source(FilterSource{FilterSource::RefRegions{{"chr1:1-5", "chr1:9-2", "x"}}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("Start (9)"), std::string::npos);

  auto dup = Filter::from_filter_source(FilterSource{FilterSource::RefRegions{{"chr1:11-20", "chr1:11-20"}}});
  ASSERT_TRUE(dup);
  auto hits = dup->hits(row_on("chr1", 1, 100));
  ASSERT_TRUE(hits && *hits);
  // The same region given twice is reported twice, so building must not remove duplicates.
  EXPECT_EQ(hits->value().size(), 2u);
}

TEST(PositionsOfInterest, CentredAndClamped) {
  struct Case {
    const char* text;
    std::uint64_t start;
    std::uint64_t end;
  };
  // The text is position-halfsize, and the stored region is [position - 1 - half, position +
  // half). For 50-5 that is [44, 55), 11 bases. For 3-5 the start would be 2 - 5, below zero in
  // unsigned arithmetic, so it is clamped to 0 while the end stays 8. 6-5 reaches 0 exactly,
  // without clamping.
  const Case cases[] = {{"chr2:50-5", 44, 55}, {"chr2:3-5", 0, 8}, {"chr2:6-5", 0, 11}, {"chr2:1-0", 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto filter = Filter::from_filter_source(FilterSource{FilterSource::PositionsOfInterest{{c.text}}});
    ASSERT_TRUE(filter) << filter.error().message();
    EXPECT_EQ(stored(std::get<ReferenceRegions>(filter->value()), "chr2"),
              (std::vector<ReferenceRegion>{{"chr2", c.start, c.end}}));
  }
  auto zero = Filter::from_filter_source(FilterSource{FilterSource::PositionsOfInterest{{"chr2:0-5"}}});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(),
            "Reference regions error: Reference region error: Sam-style coordinates can not start with 0, since "
            "they are 1-based");
  // A half-size that would wrap the end is refused rather than stored as a wrapped region.
  auto wrap = Filter::from_filter_source(
      FilterSource{FilterSource::PositionsOfInterest{{"chr2:18446744073709551615-1"}}});
  ASSERT_FALSE(wrap);
  EXPECT_EQ(wrap.error().message(),
            "Reference regions error: Reference region error: Coordinates out of range: 18446744073709551615 + 1 "
            "exceeds the largest coordinate");
}

TEST(BedFile, LinesAccepted) {
  TempDir dir;
  const auto bed = dir.write("regions.bed",
                             "# a comment\n"
                             "chr1\t10\t20\n"
                             "   \t \n"
                             "\n"
                             "chr1 30   40 name 0 +\r\n"  // blanks, extra fields, CRLF
                             "#chr1\t1\t2\n"
                             "chr2\t0\t5");  // last line without line end
  // BED coordinates are stored as written, with no shift, which is why a start of 0 is fine here
  // though it is an error in a region string.
  auto filter = Filter::from_filter_source(FilterSource{FilterSource::BedFile{bed}});
  ASSERT_TRUE(filter) << filter.error().message();
  const auto& set = std::get<ReferenceRegions>(filter->value());
  EXPECT_EQ(stored(set, "chr1"), (std::vector<ReferenceRegion>{{"chr1", 10, 20}, {"chr1", 30, 40}}));
  EXPECT_EQ(stored(set, "chr2"), (std::vector<ReferenceRegion>{{"chr2", 0, 5}}));

  auto hits = filter->hits(row_on("chr1", 1, 100));
  ASSERT_TRUE(hits && *hits);
  // Hit names are rendered back in the 1-based inclusive form, so BED 10 to 20 is called
  // chr1:11-20. The indices match the stored coordinates only because this read starts at
  // reference position 0.
  EXPECT_EQ(**hits, (std::vector<MatchedFilterInfo>{{"chr1:11-20", 10, 20}, {"chr1:31-40", 30, 40}}));
}

TEST(BedFile, Errors) {
  TempDir dir;
  struct Case {
    // Label for the failure trace, used instead of the content because that may hold line breaks
    // or invalid UTF-8.
    const char* what;
    std::string content;
    std::string message;
  };
  // One bad line fails the whole file even after a good one, and the quoted line leaves out its
  // line end. Since a BED end is exclusive, 20 to 20 covers nothing and is refused, unlike the
  // region string 100-100; hence "smaller than" in this message instead of "smaller than or equal
  // to".
  const Case cases[] = {
      {"two fields", "chr1\t10\t20\nchr1\t10\n", "Reference regions error: Invalid bed line: chr1\t10"},
      {"start not a number", "chr1\tx\t20\n", "Reference regions error: Failed to parse bed entry to usize"},
      {"negative end", "chr1\t1\t-20\n", "Reference regions error: Failed to parse bed entry to usize"},
      {"empty interval", "chr1\t20\t20\n",
       "Reference regions error: Reference region error: Invalid coordinates. Start (20) must be smaller than end "
       "(20)"},
      {"invalid UTF-8", "chr1\t1\t2\nch\xff\t1\t2\n", "Reference regions error: IO error: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto bed = dir.write("bad.bed", c.content);
    auto filter = Filter::from_filter_source(FilterSource{FilterSource::BedFile{bed}});
    ASSERT_FALSE(filter);
    EXPECT_EQ(filter.error().message(), c.message);
  }
  auto missing = Filter::from_filter_source(FilterSource{FilterSource::BedFile{dir.path() / "absent.bed"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Reference regions error: IO error: No such file or directory (os error 2)");
  // On Linux a directory can be opened for reading and the failure comes from the read itself, so
  // this covers a different error path from the absent file.
  auto directory = Filter::from_filter_source(FilterSource{FilterSource::BedFile{dir.path()}});
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "Reference regions error: IO error: Is a directory (os error 21)");
}

TEST(BedFile, LongLinesAcrossTheReadBuffer) {
  TempDir dir;
  const std::string name(20000, 'r');  // longer than the 8 KiB buffer
  // The comment line takes 9002 bytes, so its line end lies beyond the first 8192. The name then
  // runs from byte 9002 to 29002 and crosses the multiples 16384 and 24576, so a line has to be
  // pieced together from several buffer fills.
  const auto bed = dir.write("long.bed", "#" + std::string(9000, 'x') + "\n" + name + "\t1\t3\n");
  auto filter = Filter::from_filter_source(FilterSource{FilterSource::BedFile{bed}});
  ASSERT_TRUE(filter) << filter.error().message();
  EXPECT_EQ(stored(std::get<ReferenceRegions>(filter->value()), name),
            (std::vector<ReferenceRegion>{{name, 1, 3}}));
}

TEST(RegionHits, ContainedRegionsOnly) {
  // Read on chr1 spanning [1000, 1500).
  auto filter = Filter::from_filter_source(
      FilterSource{FilterSource::RefRegions{{"chr1:1101-1200", "chr1:901-1100", "chr1:1401-1501", "chr1:1001-1500"}}});
  ASSERT_TRUE(filter);
  auto hits = filter->hits(row_on("chr1", 1001, 500));
  ASSERT_TRUE(hits && *hits);
  // A region must lie fully inside the read. 901-1100 starts before 1000 and 1401-1501 ends one
  // base past 1500, so both are dropped, while a region equal to the span is kept. Hits follow
  // input order, and their indices count from the read's start: 1100 - 1000 = 100.
  EXPECT_EQ(**hits, (std::vector<MatchedFilterInfo>{{"chr1:1101-1200", 100, 200}, {"chr1:1001-1500", 0, 500}}));

  auto other_ref = filter->hits(row_on("chr2", 1001, 500));
  ASSERT_TRUE(other_ref);
  // Finding nothing is a success holding an empty optional, not an error and not an empty list.
  EXPECT_FALSE(*other_ref);

  auto none = filter->hits(row_on("chr1", 1, 50));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // A row without a reference name and start has no span to compare, which is reported as an error
  // to keep it distinct from a read that simply matches nothing.
  auto no_span = filter->hits(*Row::create({}, {}, "ACGT", {}, std::nullopt, std::nullopt));
  ASSERT_FALSE(no_span);
  EXPECT_EQ(no_span.error().message(),
            "Filtering for reference regions, but no region was found in the current row");
}

TEST(RegionHits, ReverseStrandReadsCountFromTheEndOfTheirSpan) {
  // Read on chr1 spanning [1000, 1500): a reverse-strand read's sequence runs from reference
  // position 1499 down to 1000, so a region [s, e) is the read's bases [1500 - e, 1500 - s).
  struct Case {
    FilterSource source;
    MatchedFilterInfo forward;
    MatchedFilterInfo reverse;
  };
  // Worked through for the first case: the stored region is [1100, 1200), so the forward read has
  // it at 100 to 200 and the reverse read at 1500 - 1200 = 300 to 1500 - 1100 = 400. The matched
  // name stays the same on both strands, since it describes the reference.
  const std::vector<Case> cases{
      {FilterSource{FilterSource::RefRegions{{"chr1:1101-1200"}}}, {"chr1:1101-1200", 100, 200},
       {"chr1:1101-1200", 300, 400}},
      // At the very start and the very end of the span, and the whole span.
      {FilterSource{FilterSource::RefRegions{{"chr1:1001-1010"}}}, {"chr1:1001-1010", 0, 10},
       {"chr1:1001-1010", 490, 500}},
      {FilterSource{FilterSource::RefRegions{{"chr1:1491-1500"}}}, {"chr1:1491-1500", 490, 500},
       {"chr1:1491-1500", 0, 10}},
      {FilterSource{FilterSource::RefRegions{{"chr1:1001-1500"}}}, {"chr1:1001-1500", 0, 500},
       {"chr1:1001-1500", 0, 500}},
      // A single base.
      {FilterSource{FilterSource::RefRegions{{"chr1:1250-1250"}}}, {"chr1:1250-1250", 249, 250},
       {"chr1:1250-1250", 250, 251}},
      // Position 1300 with half-size 5: [1294, 1305).
      {FilterSource{FilterSource::PositionsOfInterest{{"chr1:1300-5"}}}, {"chr1:1295-1305", 294, 305},
       {"chr1:1295-1305", 195, 206}},
  };
  for (const auto& c : cases) {
    auto filter = Filter::from_filter_source(c.source);
    ASSERT_TRUE(filter);
    for (const bool reverse : {false, true}) {
      auto hits = filter->hits(row_on("chr1", 1001, 500, reverse));
      ASSERT_TRUE(hits && *hits) << c.forward.matched_element_name;
      EXPECT_EQ(**hits, std::vector<MatchedFilterInfo>{reverse ? c.reverse : c.forward});
    }
  }

  // Containment does not depend on the strand.
  auto overlapping = Filter::from_filter_source(FilterSource{FilterSource::RefRegions{{"chr1:990-1010"}}});
  ASSERT_TRUE(overlapping);
  auto none = overlapping->hits(row_on("chr1", 1001, 500, true));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(RegionFilter, EqualLengths) {
  struct Case {
    std::vector<std::string> regions;
    bool equal;
    std::uint64_t length;
  };
  // Lengths are compared across reference names, so the chr2 region counts along with the chr1
  // ones. In the first case the lengths are 100 and 101, and a length of 100 is still returned
  // next to false.
  const Case cases[] = {
      {{"chr1:1-100", "chr1:201-301"}, false, 100},
      {{"chr1:1-100", "chr2:101-200", "chr1:5-104"}, true, 100},
      {{"chr1:7-7"}, true, 1},
  };
  for (const auto& c : cases) {
    auto filter = Filter::from_filter_source(FilterSource{FilterSource::RefRegions{c.regions}});
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->equal_lengths(), std::make_pair(c.equal, c.length));
  }
  TempDir dir;
  // A file with nothing but comments builds a valid filter without regions. Such a set does not
  // count as having equal lengths, and asking it for hits succeeds with no match.
  auto comments_only = Filter::from_filter_source(FilterSource{FilterSource::BedFile{dir.write("c.bed", "#a\n#b\n")}});
  ASSERT_TRUE(comments_only);
  EXPECT_FALSE(comments_only->equal_lengths().first);
  auto hits = comments_only->hits(row_on("chr1", 1, 10));
  ASSERT_TRUE(hits);
  EXPECT_FALSE(*hits);
}

TEST(RegionFilter, SourceMismatchAndDebugForm) {
  // Calls the region factory directly with a motif source, a mismatch it must refuse. This message
  // carries no "Reference regions error:" prefix.
  auto regions = ReferenceRegions::from_filter_source(FilterSource{FilterSource::Motifs{{"ACG"}}});
  ASSERT_FALSE(regions);
  EXPECT_EQ(regions.error().message(), "Invalid filter source. Can not parse reference regions from motifs");

  // The second name contains a double quote to check that the debug text escapes it with a
  // backslash.
  const std::vector<MatchedFilterInfo> hits{{"chr1:11-20", 0, 10}, {"motif\"0", 3, 5}};
  EXPECT_EQ(reformat::core::filter::debug_hits(hits),
            "[MatchedFilterInfo { matched_element_name: \"chr1:11-20\", start_index: 0, end_index: 10 }, "
            "MatchedFilterInfo { matched_element_name: \"motif\\\"0\", start_index: 3, end_index: 5 }]");
}

}  // namespace
