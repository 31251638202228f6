// libFuzzer target: a Parquet file of align output, read twice.
//  1. The Parquet reader on the bytes: open, the schema, every row group with every column
//     (and, when that fails, each column alone, so that one bad column does not hide the
//     others). A row group that reads has the row count the footer gives and validates.
//  2. The align-output loader of reformat on the same bytes (a file in memory): the rows of
//     the query maps through the single-threaded reader (signal z-normalised) and those of
//     the reference maps through the multi-threaded run's reader and row building (direct
//     RNA), each row filtered by a few motifs and every hit reformatted with every statistic
//     and with interpolation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "columnar/byte_source.hpp"
#include "columnar/parquet_reader.hpp"
#include "fuzz_input.hpp"
#include "reformat/core/alignment_loader/raw_row_data.hpp"
#include "reformat/core/alignment_loader/row_iterator.hpp"
#include "reformat/core/filter.hpp"
#include "reformat/core/reformater.hpp"

namespace {

namespace config = reformat::execute::config;
using columnar::parquet::ParquetReader;
using reformat::core::Row;

// Enough to reach every path; a hostile footer may list many more.
constexpr std::size_t kMaxRowGroups = 16;
constexpr std::size_t kMaxRows = 64;
constexpr std::size_t kMaxHits = 8;

void read_parquet(std::span<const std::uint8_t> bytes) {
  auto source = std::make_shared<columnar::MemoryByteSource>(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  auto reader = ParquetReader::open(source);
  if (!reader) {
    (void)reader.error().message();
    return;
  }
  (void)reader->schema()->to_string();
  const std::size_t fields = reader->schema()->fields().size();
  const std::size_t groups = std::min(reader->num_row_groups(), kMaxRowGroups);
  for (std::size_t g = 0; g < groups; ++g) {
    auto batch = reader->read_row_group(g);
    if (batch) {
      if (batch->num_rows() != *reader->row_group_num_rows(g) || !batch->validate()) std::abort();
      continue;
    }
    for (std::size_t c = 0; c < fields; ++c) {
      const std::size_t column[] = {c};
      if (auto one = reader->read_row_group(g, column); one && !one->validate()) std::abort();
    }
  }
}

const reformat::core::filter::Filter& motif_filter() {
  static const auto filter = [] {
    config::FilterSource source{config::FilterSource::Motifs{{"A", "CG", "GGACT"}}};
    auto built = reformat::core::filter::Filter::from_filter_source(source);
    if (!built) std::abort();
    return std::move(*built);
  }();
  return filter;
}

void reformat_row(const Row& row) {
  auto hits = motif_filter().hits(row);
  if (!hits || !*hits) return;
  const config::ReformatStrategy strategies[] = {
      {config::ReformatStrategy::Stats{{std::begin(config::kAllStats), std::end(config::kAllStats)}}},
      {config::ReformatStrategy::Interpolate{5}},
  };
  for (std::size_t i = 0; i < std::min((*hits)->size(), kMaxHits); ++i) {
    for (const auto& strategy : strategies) {
      auto out = reformat::core::reformater::reformat(row.read_id, row.sequence, row.alignment, row.signal,
                                                      (**hits)[i], strategy, i % 2 == 0);
      if (!out) (void)out.error().message();
    }
  }
}

void load_query_rows(const std::filesystem::path& path) {
  const config::ColumnKind columns[] = {config::ColumnKind::ReadId, config::ColumnKind::QueryAlignment,
                                        config::ColumnKind::QuerySequence, config::ColumnKind::Signal};
  auto rows = reformat::core::alignment_loader::RowIterator::create(path, 2, columns, std::nullopt, false, true);
  if (!rows) {
    (void)rows.error().message();
    return;
  }
  for (std::size_t n = 0; n < kMaxRows; ++n) {
    auto row = rows->next();
    if (!row) break;
    if (*row) {
      reformat_row(**row);
    } else {
      (void)row->error().message();
    }
  }
}

void load_reference_rows(const std::filesystem::path& path) {
  const config::ColumnKind columns[] = {config::ColumnKind::ReadId,      config::ColumnKind::RefAlignment,
                                        config::ColumnKind::RefSequence, config::ColumnKind::RefName,
                                        config::ColumnKind::RefStart,    config::ColumnKind::Signal};
  auto rows = reformat::core::alignment_loader::RawRowIterator::create(path, 1000, columns);
  if (!rows) {
    (void)rows.error().message();
    return;
  }
  for (std::size_t n = 0; n < kMaxRows; ++n) {
    auto raw = rows->next();
    if (!raw) break;
    if (!*raw) {
      (void)raw->error().message();
      continue;
    }
    auto row = std::move(**raw).into_row(nullptr, true, false);
    if (row) {
      reformat_row(*row);
    } else {
      (void)row.error().message();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static quorvel_fuzz::MemoryFile file("align_output");
  const std::span<const std::uint8_t> bytes(data, size);
  read_parquet(bytes);
  const auto& path = file.write(bytes);
  load_query_rows(path);
  load_reference_rows(path);
  return 0;
}
