#pragma once
// Reads the rows of one top-level field from its leaf column chunk, a given number of rows at
// a time: the pages come from a PageSource and their repetition and definition levels are
// walked run by run, so that a run of present values, or of values that continue a list, is
// taken in one step (its values copied in bulk). Rows may cut through pages and pages through
// rows; a read stops before the first level of the next row, which it must see to know that
// the last row is complete. Memory: the arrays of the rows read plus the pages in use.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "parquet/levels.hpp"
#include "parquet_reader/internal.hpp"
#include "parquet_reader/page_source.hpp"

namespace columnar::parquet::reader {

// How the batches of a row group are read.
struct BatchReading {
  // Decodes pages ahead (optional; must outlive the readers): up to `pages_ahead` pages of
  // each column, as long as those pages hold less than the share of the column chunk that
  // `batch_rows` rows have.
  TaskPool* pool = nullptr;
  std::size_t pages_ahead = 0;
  std::int64_t batch_rows = 0;
  // Where the large buffers of the batches come from and go back to (optional).
  std::shared_ptr<BufferRecycler> recycler;
};

class ColumnReader {
 public:
  // Checks the column chunk's metadata against the plan and the file's data area, which ends
  // at `data_end`; errors name the row group and the column. `plan` must outlive the reader.
  static std::expected<ColumnReader, ColumnarError> open(std::shared_ptr<const ByteSource> source,
                                                         std::uint64_t data_end, const ColumnChunk& chunk,
                                                         const ColumnPlan& plan, std::size_t row_group,
                                                         std::int64_t group_rows, const BatchReading& reading);

  // The next `rows` rows (at most those left in the row group) as one array of the plan's
  // field type. Once the row group's last row is read, the column chunk must hold no more.
  std::expected<ArrayDataPtr, ColumnarError> read(std::int64_t rows);

  // The column chunk's bytes once decompressed, as its metadata says: how much work reading it is.
  [[nodiscard]] std::uint64_t weight() const noexcept { return weight_; }

 private:
  struct Output;
  enum class Step { Taken, RowLimit };

  ColumnReader(const ColumnPlan& plan, std::vector<FieldPtr> fields, LeafLayout layout, PageSource pages,
               std::size_t row_group, std::int64_t group_rows, std::uint64_t num_values, std::uint64_t weight,
               std::shared_ptr<BufferRecycler> recycler);

  std::expected<void, ColumnarError> next_page();
  // One level entry of the general form (any nesting), as the levels define it.
  std::expected<Step, ColumnarError> step(std::uint32_t rep, std::uint32_t def, std::int64_t& rows_left, Output& out);
  // `n` leaf entries of definition level `def`.
  std::expected<void, ColumnarError> leaf_entries(std::uint32_t def, std::size_t n, Output& out);
  void skip(std::size_t n) noexcept;
  std::expected<ArrayDataPtr, ColumnarError> finish(Output& out);
  ColumnarError error(const std::string& what) const;

  const ColumnPlan* plan_;
  std::vector<FieldPtr> fields_;  // the field of each list level, then the leaf's
  LeafLayout layout_;
  PageSource pages_;
  std::string where_;  // "row group <g>: "
  std::string name_;   // "row group <g>: column '<c>': "
  std::int64_t group_rows_;
  std::uint64_t num_values_;
  std::uint64_t weight_;
  std::shared_ptr<BufferRecycler> recycler_;
  std::int64_t rows_started_ = 0;
  std::size_t open_ = 0;  // list levels whose last entry is a list still open
  bool exhausted_ = false;
  std::unique_ptr<DecodedPage> page_;
  HybridDecoder rep_;
  HybridDecoder def_;
  std::size_t levels_left_ = 0;  // in the current page
  std::size_t next_value_ = 0;   // in the current page
};

}  // namespace columnar::parquet::reader
