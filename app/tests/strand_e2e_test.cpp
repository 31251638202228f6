// Reads on both strands end to end, on real DNA reads (10 forward and 4 reverse-strand
// records): `align` stores the strand of every mapped record, and `reformat` takes a region of
// a reverse-strand read on the read's own bases, counted from the end of its reference span.
//
// The DNA reads have no k-mer table of their own; the RNA table stands in (the maps are then
// rough, but every read aligns, which is all these tests need).
#include <gtest/gtest.h>
#include <htslib/sam.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "columnar/array.hpp"
#include "columnar/parquet_reader.hpp"
#include "columnar/parquet_writer.hpp"
#include "columnar/record_batch.hpp"
#include "columnar/schema.hpp"
#include "quorvel_testing/run_command.hpp"
#include "quorvel_testing/shared_data.hpp"
#include "quorvel_testing/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using quorvel_testing::lines_of;
using quorvel_testing::read_file;

constexpr const char* kBam = "dna_r10/can_mappings.bam";
constexpr const char* kPod5 = "dna_r10/can_reads.pod5";
constexpr const char* kBed = "dna_r10/ref_regions.bed";
constexpr const char* kKmers = "rna002/rna002_5mer_levels_v1.txt";

// A BAM record as the file stores it: 0-based reference span [start, end) and flag 0x10.
struct BamRecord {
  std::string ref_name;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool is_reverse = false;
};

// Every record of the BAM file by read name, read with htslib.
std::map<std::string, BamRecord> bam_records(const fs::path& path) {
  std::map<std::string, BamRecord> records;
  std::unique_ptr<samFile, int (*)(samFile*)> file(sam_open(path.c_str(), "r"), hts_close);
  EXPECT_TRUE(file) << path;
  if (!file) return records;
  std::unique_ptr<sam_hdr_t, void (*)(sam_hdr_t*)> header(sam_hdr_read(file.get()), sam_hdr_destroy);
  EXPECT_TRUE(header) << path;
  if (!header) return records;
  std::unique_ptr<bam1_t, void (*)(bam1_t*)> b(bam_init1(), bam_destroy1);
  while (sam_read1(file.get(), header.get(), b.get()) >= 0) {
    EXPECT_FALSE(b->core.flag & BAM_FUNMAP);
    records[bam_get_qname(b.get())] =
        BamRecord{sam_hdr_tid2name(header.get(), b->core.tid), static_cast<std::uint64_t>(b->core.pos),
                  static_cast<std::uint64_t>(bam_endpos(b.get())), bam_is_rev(b.get()) != 0};
  }
  return records;
}

// The values of one column of a Parquet file by read id, through `get(batch, row)`.
template <class Get>
auto column_by_read_id(const fs::path& path, Get get) {
  std::map<std::string, decltype(get(std::declval<const columnar::RecordBatch&>(), std::int64_t{0}))> values;
  auto reader = columnar::parquet::ParquetReader::open(path);
  EXPECT_TRUE(reader.has_value()) << path;
  if (!reader) return values;
  for (std::size_t g = 0; g < reader->num_row_groups(); ++g) {
    auto batch = reader->read_row_group(g);
    EXPECT_TRUE(batch.has_value());
    if (!batch) return values;
    auto ids = columnar::StringArray::make(batch->column(0));
    EXPECT_TRUE(ids.has_value());
    if (!ids) return values;
    for (std::int64_t i = 0; i < batch->num_rows(); ++i) values[std::string(ids->value(i))] = get(*batch, i);
  }
  return values;
}

std::size_t field_index(const columnar::RecordBatch& batch, const std::string& name) {
  const auto& fields = batch.schema()->fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i]->name == name) return i;
  }
  ADD_FAILURE() << "no column " << name;
  return 0;
}

std::string reverse_complement(const std::string& bases) {
  std::string out(bases.rbegin(), bases.rend());
  for (char& c : out) {
    c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : c == 'T' ? 'A' : c;
  }
  return out;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// --------------------------------------------------------------------------------------------
// align: the strand column of every output that holds reference columns

class AlignStrand : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {};

TEST_P(AlignStrand, ParquetAndJsonCarryTheBamFlag) {
  QUORVEL_REQUIRE_SHARED_FILE(bam, kBam);
  QUORVEL_REQUIRE_SHARED_FILE(pod5, kPod5);
  QUORVEL_REQUIRE_SHARED_FILE(kmers, kKmers);
  const auto [type, level] = GetParam();
  const auto records = bam_records(bam);
  ASSERT_EQ(records.size(), 14u);
  ASSERT_EQ(std::ranges::count_if(records, [](const auto& r) { return r.second.is_reverse; }), 4);

  quorvel_testing::TempDir dir("quorvel_strand_e2e");
  for (const char* ext : {"json", "parquet"}) {
    const auto r = quorvel_testing::run_command(
        dir.path(), QUORVEL_EXECUTABLE,
        {"align", "-b", bam, "-p", pod5, "-k", kmers, "-o", std::string("out.") + ext, "-a", type, "-l", level,
         "-t", "1", "--output-batch-size", "5"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  std::map<std::string, bool> from_json;
  for (const auto& line : lines_of(read_file(dir / "out.json"))) {
    const auto record = nlohmann::json::parse(line);
    ASSERT_TRUE(record["is_reverse"].is_boolean()) << line.substr(0, 100);
    from_json[record["read_id"].get<std::string>()] = record["is_reverse"].get<bool>();
    // Keys in byte order: the strand comes first.
    EXPECT_EQ(record.begin().key(), "is_reverse");
  }
  auto from_parquet = column_by_read_id(dir / "out.parquet", [](const columnar::RecordBatch& batch, std::int64_t i) {
    EXPECT_EQ(batch.schema()->fields().back()->name, "is_reverse");
    EXPECT_EQ(batch.schema()->fields().back()->type->id(), columnar::TypeId::Bool);
    EXPECT_FALSE(batch.schema()->fields().back()->nullable);
    auto strands = columnar::BooleanArray::make(batch.column(batch.num_columns() - 1));
    EXPECT_TRUE(strands.has_value() && strands->null_count() == 0);
    return strands && strands->value(i);
  });
  std::map<std::string, bool> from_bam;
  for (const auto& [name, record] : records) from_bam[name] = record.is_reverse;
  EXPECT_EQ(from_json, from_bam);
  EXPECT_EQ(from_parquet, from_bam);
}

INSTANTIATE_TEST_SUITE_P(EveryReferenceOutput, AlignStrand,
                         ::testing::Combine(::testing::Values("reference", "both"), ::testing::Values("1", "2", "3")),
                         [](const auto& info) { return std::get<0>(info.param) + "_level" + std::get<1>(info.param); });

// --------------------------------------------------------------------------------------------
// reformat: region hits of reverse-strand reads

namespace {

// One region of the read as the melted TSV output holds it: its key, its bases and dwells.
struct Hit {
  std::string read_id;
  std::uint64_t start_index = 0;
  std::string region;
  std::string bases;
  std::vector<double> dwells;
  auto operator<=>(const Hit&) const = default;
};

// The hits of a melted TSV file with the columns base and dwell (a hit's rows are contiguous
// and begin with base index 0), sorted.
std::vector<Hit> melted_hits(const fs::path& path) {
  std::vector<Hit> hits;
  auto lines = lines_of(read_file(path));
  EXPECT_FALSE(lines.empty());
  if (lines.empty()) return hits;
  EXPECT_EQ(lines[0], "read_id\tstart_index_on_read\tregion_of_interest\tbase_index\tbase\tdwell");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> f;
    std::size_t from = 0;
    for (std::size_t tab; (tab = lines[i].find('\t', from)) != std::string::npos; from = tab + 1) {
      f.push_back(lines[i].substr(from, tab - from));
    }
    f.push_back(lines[i].substr(from));
    EXPECT_EQ(f.size(), 6u) << lines[i];
    if (f.size() != 6) return {};
    if (f[3] == "0") hits.push_back(Hit{f[0], std::stoull(f[1]), f[2], "", {}});
    EXPECT_FALSE(hits.empty());
    if (hits.empty()) return {};
    EXPECT_EQ(std::stoull(f[3]), hits.back().bases.size()) << lines[i];
    hits.back().bases += f[4];
    hits.back().dwells.push_back(std::stod(f[5]));
  }
  std::ranges::sort(hits);
  return hits;
}

// What the align output holds of a read's reference alignment.
struct AlignedRef {
  std::string sequence;
  std::vector<std::uint64_t> map;
};

// A region in 0-based half-open coordinates and the name reformat gives it.
struct Region {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string name() const { return "chr13:" + std::to_string(start + 1) + "-" + std::to_string(end); }
};

class ReformatStrand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* file : {kBam, kPod5, kBed, kKmers}) {
      if (!quorvel_testing::shared_data_file(file)) return;
    }
    dir_ = std::make_unique<quorvel_testing::TempDir>("quorvel_strand_e2e");
    bed_ = *quorvel_testing::shared_data_file(kBed);
    bam_ = bam_records(*quorvel_testing::shared_data_file(kBam));
    const auto r = quorvel_testing::run_command(
        dir_->path(), QUORVEL_EXECUTABLE,
        {"align", "-b", quorvel_testing::shared_data_file(kBam)->string(), "-p",
         quorvel_testing::shared_data_file(kPod5)->string(), "-k", quorvel_testing::shared_data_file(kKmers)->string(),
         "-o", "aligned.parquet", "-a", "both", "-l", "3", "-t", "1", "--rescale-max-len", "0"});
    if (r.status != 0) {
      setup_error_ = r.err;
      return;
    }
    aligned_ = column_by_read_id(dir_->path() / "aligned.parquet", [](const columnar::RecordBatch& batch,
                                                                     std::int64_t i) {
      auto sequences = columnar::StringArray::make(batch.column(field_index(batch, "ref_sequence")));
      auto maps = columnar::ListArray::make(batch.column(field_index(batch, "ref_to_signal")));
      EXPECT_TRUE(sequences && maps);
      if (!sequences || !maps) return AlignedRef{};
      auto items = columnar::UInt64Array::make(maps->values());
      EXPECT_TRUE(items.has_value());
      if (!items) return AlignedRef{};
      const auto map = maps->value_span(*items, i);
      return AlignedRef{upper(std::string(sequences->value(i))), {map.begin(), map.end()}};
    });
  }
  static void TearDownTestSuite() { dir_.reset(); }

  void SetUp() override {
    for (const char* file : {kBam, kPod5, kBed, kKmers}) {
      if (!quorvel_testing::shared_data_file(file)) {
        QUORVEL_SKIP_FOR_ABSENT_SHARED_DATA(std::string("shared data file ") + file);
      }
    }
    ASSERT_TRUE(setup_error_.empty()) << "align failed: " << setup_error_;
    ASSERT_EQ(aligned_.size(), bam_.size());
  }

  // Runs reformat on `alignment` with the filter arguments; the hits of its melted output.
  static std::vector<Hit> reformat(const std::string& alignment, const std::vector<std::string>& filter,
                                   const std::string& threads, const std::string& out) {
    std::vector<std::string> args{"reformat", "-a", alignment, "-o", out, "--alignment-type", "reference",
                                  "-s", "stats", "--stats", "dwell", "--skip-dwell-norm", "--output-shape",
                                  "melted", "-t", threads};
    args.insert(args.end(), filter.begin(), filter.end());
    const auto r = quorvel_testing::run_command(dir_->path(), QUORVEL_EXECUTABLE, args);
    EXPECT_EQ(r.status, 0) << r.err;
    return melted_hits(dir_->path() / out);
  }

  // The hits every read whose span holds the region must give, `copies` times each: the read's
  // own bases and dwells, from the start of its span or, on the reverse strand (unless
  // `strand_known` is false), from its end.
  static std::vector<Hit> expected_hits(const Region& region, std::size_t copies, bool strand_known = true) {
    std::vector<Hit> hits;
    for (const auto& [id, record] : bam_) {
      if (record.ref_name != "chr13" || region.start < record.start || region.end > record.end) continue;
      const AlignedRef& ref = aligned_.at(id);
      EXPECT_EQ(ref.sequence.size(), record.end - record.start) << id;
      const bool reverse = strand_known && record.is_reverse;
      const std::uint64_t first = reverse ? record.end - region.end : region.start - record.start;
      const std::uint64_t n = region.end - region.start;
      Hit hit{id, first, region.name(), ref.sequence.substr(first, n), {}};
      for (std::uint64_t k = first; k < first + n; ++k) hit.dwells.push_back(static_cast<double>(ref.map[k + 1] - ref.map[k]));
      hits.insert(hits.end(), copies, hit);
    }
    std::ranges::sort(hits);
    return hits;
  }

  static std::string aligned_path() { return (dir_->path() / "aligned.parquet").string(); }

  static inline std::unique_ptr<quorvel_testing::TempDir> dir_;
  static inline fs::path bed_;
  static inline std::map<std::string, BamRecord> bam_;
  static inline std::map<std::string, AlignedRef> aligned_;
  static inline std::string setup_error_;
};

}  // namespace

TEST_F(ReformatStrand, ReverseStrandHitsAreTheReadsOwnBasesFromTheEndOfItsSpan) {
  // The BED file holds the region [52310000, 52310100) twice (its strand column plays no part).
  const Region bed{52310000, 52310100};
  // A reverse-strand read, and regions at the very start and the very end of its span.
  const auto reverse = std::ranges::find_if(bam_, [](const auto& r) { return r.second.is_reverse; });
  ASSERT_NE(reverse, bam_.end());
  const BamRecord& span = reverse->second;
  const Region span_start{span.start, span.start + 10};
  const Region span_end{span.end - 10, span.end};

  struct Case {
    std::string what;
    std::vector<std::string> filter;
    std::string threads;
    Region region;
    std::size_t copies;
  };
  const std::vector<Case> cases{
      {"bed", {"-R", bed_.string()}, "1", bed, 2},
      {"bed, multi-threaded", {"-R", bed_.string()}, "4", bed, 2},
      {"region string", {"-r", bed.name()}, "1", bed, 1},
      {"position of interest", {"-P", "chr13:52310050-49"}, "1", Region{52310000, 52310099}, 1},
      {"start of a reverse read's span", {"-r", span_start.name()}, "1", span_start, 1},
      {"end of a reverse read's span", {"-r", span_end.name()}, "4", span_end, 1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    const auto hits = reformat(aligned_path(), c.filter, c.threads, "case" + std::to_string(i) + ".tsv");
    const auto expected = expected_hits(c.region, c.copies);
    EXPECT_EQ(hits, expected);
    // The reverse read whose span ends the region: at the end or the start of its sequence.
    const auto own = std::ranges::find_if(hits, [&](const Hit& h) { return h.read_id == reverse->first; });
    if (c.region.start == span.start || c.region.end == span.end) {
      ASSERT_NE(own, hits.end());
      EXPECT_EQ(own->start_index, span.end - c.region.end);
    }
  }

  // Both strands cover the BED region: the reverse-strand reads give the reverse complement of
  // the forward reads' bases.
  std::set<std::string> forward, reverse_bases;
  for (const auto& hit : expected_hits(bed, 1)) {
    (bam_.at(hit.read_id).is_reverse ? reverse_bases : forward).insert(hit.bases);
  }
  ASSERT_EQ(forward.size(), 1u);
  ASSERT_EQ(reverse_bases.size(), 1u);
  EXPECT_EQ(*reverse_bases.begin(), reverse_complement(*forward.begin()));
  EXPECT_EQ(forward.begin()->substr(0, 20), "GACTAGAATTCGCCAGGCTG");
}

TEST_F(ReformatStrand, AFileWithoutTheStrandIsReadAsBefore) {
  // The align output without its last column, "is_reverse": a file written before the strand
  // was stored.
  const fs::path old_file = dir_->path() / "without_strand.parquet";
  {
    auto reader = columnar::parquet::ParquetReader::open(aligned_path());
    ASSERT_TRUE(reader.has_value());
    auto fields = reader->schema()->fields();
    ASSERT_EQ(fields.back()->name, "is_reverse");
    fields.pop_back();
    auto schema = columnar::schema(fields);
    auto writer = columnar::parquet::ParquetWriter::open(old_file, schema);
    ASSERT_TRUE(writer.has_value()) << writer.error().message();
    for (std::size_t g = 0; g < reader->num_row_groups(); ++g) {
      auto batch = reader->read_row_group(g);
      ASSERT_TRUE(batch.has_value());
      std::vector<columnar::ArrayDataPtr> columns;
      for (std::size_t c = 0; c + 1 < batch->num_columns(); ++c) columns.push_back(batch->column(c));
      auto trimmed = columnar::RecordBatch::make(schema, columns);
      ASSERT_TRUE(trimmed.has_value());
      ASSERT_TRUE(writer->write_batch(*trimmed).has_value());
    }
    ASSERT_TRUE(writer->close().has_value());
  }

  const Region bed{52310000, 52310100};
  for (const std::string threads : {"1", "4"}) {
    SCOPED_TRACE(threads + " threads");
    // Every read counts from the start of its span, as before the strand was stored; the
    // forward reads' hits are those of the file with the strand.
    const auto old_hits = reformat(old_file.string(), {"-R", bed_.string()}, threads, "old" + threads + ".tsv");
    EXPECT_EQ(old_hits, expected_hits(bed, 2, false));
    const auto new_hits = reformat(aligned_path(), {"-R", bed_.string()}, threads, "new" + threads + ".tsv");
    auto forward_only = [&](std::vector<Hit> hits) {
      std::erase_if(hits, [&](const Hit& h) { return bam_.at(h.read_id).is_reverse; });
      return hits;
    };
    EXPECT_EQ(forward_only(old_hits), forward_only(new_hits));
    EXPECT_NE(old_hits, new_hits);
  }
}
