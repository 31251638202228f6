/*
 * Pins the names, numbers and command line values of the reformat settings. Tables list what each
 * enum value should convert to, and the tests run the conversions over them, with lookups from
 * text giving an empty optional for unknown input. Debug names and command line values are
 * separate sets that need not match. The last test checks how filter sources are classed and that
 * a strategy keeps its list as given.
 */
#include <gtest/gtest.h>

#include "helper/display.hpp"
#include "reformat/execute/settings.hpp"

namespace {

using namespace reformat::execute::config;

TEST(ReformatSettings, StatsNamesValuesAndNumbering) {
  struct Case {
    Stats stat;
    int number;
    const char* debug;
    const char* cli;
  };
  // StDev is the value whose command line form, "std", is not just its debug name in lower case
  // with hyphens.
  const Case cases[] = {{Stats::Mean, 0, "Mean", "mean"},
                        {Stats::Median, 1, "Median", "median"},
                        {Stats::StDev, 2, "StDev", "std"},
                        {Stats::Dwell, 3, "Dwell", "dwell"},
                        {Stats::SignalToNoise, 4, "SignalToNoise", "signal-to-noise"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(static_cast<int>(c.stat), c.number);
    EXPECT_EQ(helper::display::debug(c.stat), c.debug);
    EXPECT_EQ(cli_value(c.stat), c.cli);
    EXPECT_EQ(stats_from_cli_value(c.cli), c.stat);
  }
  // The lookup accepts only the exact command line value: neither the lower-case debug name
  // "stdev" nor the capitalised "Mean" is found.
  EXPECT_EQ(stats_from_cli_value("stdev"), std::nullopt);
  EXPECT_EQ(stats_from_cli_value("Mean"), std::nullopt);
  EXPECT_EQ(helper::display::debug(std::vector<Stats>{Stats::StDev, Stats::Mean}), "[StDev, Mean]");
}

TEST(ReformatSettings, ColumnKindsInDeclarationOrder) {
  struct Case {
    ColumnKind kind;
    int number;
    const char* debug;
    const char* column;
  };
  const Case cases[] = {{ColumnKind::ReadId, 0, "ReadId", "read_id"},
                        {ColumnKind::QueryAlignment, 1, "QueryAlignment", "query_to_signal"},
                        {ColumnKind::QuerySequence, 2, "QuerySequence", "query_sequence"},
                        {ColumnKind::RefAlignment, 3, "RefAlignment", "ref_to_signal"},
                        {ColumnKind::RefSequence, 4, "RefSequence", "ref_sequence"},
                        {ColumnKind::RefName, 5, "RefName", "ref_name"},
                        {ColumnKind::RefStart, 6, "RefStart", "ref_start"},
                        {ColumnKind::Signal, 7, "Signal", "signal"},
                        {ColumnKind::IsReverse, 8, "IsReverse", "is_reverse"}};
  // Sizes are compared first with ASSERT, so the loop can index both arrays with the same i. A
  // kind added to the array without a row here stops the test.
  ASSERT_EQ(std::size(kAllColumnKinds), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.debug);
    // The position in kAllColumnKinds equals the enum number, so going through the array visits
    // the columns in declaration order.
    EXPECT_EQ(kAllColumnKinds[i], c.kind);
    EXPECT_EQ(static_cast<int>(c.kind), c.number);
    EXPECT_EQ(helper::display::debug(c.kind), c.debug);
    EXPECT_EQ(column_name(c.kind), c.column);
  }
}

TEST(ReformatSettings, OutputShapeAndAlignmentType) {
  EXPECT_EQ(static_cast<int>(OutputShape::Melted), 0);
  EXPECT_EQ(static_cast<int>(OutputShape::Exploded), 1);
  EXPECT_EQ(static_cast<int>(OutputShape::Nested), 2);
  for (auto shape : {OutputShape::Melted, OutputShape::Exploded, OutputShape::Nested}) {
    // Each shape has to survive the way to its command line value and back, so the two conversions
    // cannot drift apart.
    EXPECT_EQ(output_shape_from_cli_value(cli_value(shape)), shape);
  }
  EXPECT_EQ(cli_value(OutputShape::Exploded), "exploded");
  EXPECT_EQ(helper::display::debug(OutputShape::Nested), "Nested");
  EXPECT_EQ(output_shape_from_cli_value("wide"), std::nullopt);
  EXPECT_EQ(static_cast<int>(AlignmentType::Query), 0);
  EXPECT_EQ(static_cast<int>(AlignmentType::Reference), 1);
  EXPECT_EQ(helper::display::debug(AlignmentType::Reference), "Reference");
}

TEST(ReformatSettings, FilterSourceKinds) {
  EXPECT_TRUE(FilterSource{FilterSource::RefRegions{{"chr1:1-2"}}}.is_region_source());
  EXPECT_TRUE(FilterSource{FilterSource::BedFile{"a.bed"}}.is_region_source());
  // The start lies past the end here, yet the source still counts as a region source: the class
  // depends on the kind of source, not on whether its text is a valid region.
  EXPECT_TRUE(FilterSource{FilterSource::PositionsOfInterest{{"chr1:5-2"}}}.is_region_source());
  EXPECT_TRUE(FilterSource{FilterSource::Motifs{{"ACG"}}}.is_motif_source());
  EXPECT_TRUE(FilterSource{FilterSource::MotifsFile{"m.fa"}}.is_motif_source());
  // The strategy keeps the user's order and repeats.
  ReformatStrategy strategy{ReformatStrategy::Stats{{Stats::Dwell, Stats::Mean, Stats::Dwell}}};
  // Dwell is listed twice and still counts twice, so the size is 3; repeats are not merged at this
  // stage.
  EXPECT_EQ(std::get<ReformatStrategy::Stats>(strategy.value).stats.size(), 3u);
}

}  // namespace
