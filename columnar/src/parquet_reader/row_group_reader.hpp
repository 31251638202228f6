#pragma once
// The selected columns of one row group, read a number of rows at a time into record batches.
// With a task pool, the columns of a batch are read at once: the heaviest on the calling
// thread, the others as shared jobs of the pool.

#include <cstdint>
#include <expected>
#include <vector>

#include "columnar/record_batch.hpp"
#include "parquet_reader/column_reader.hpp"
#include "parquet_reader/task_pool.hpp"

namespace columnar::parquet::reader {

class RowGroupReader {
 public:
  // `pool` (optional) must outlive the reader.
  RowGroupReader(SchemaPtr schema, std::vector<ColumnReader> columns, std::int64_t rows, TaskPool* pool);

  // The next `rows` rows (at most those left) of every selected column.
  std::expected<RecordBatch, ColumnarError> read(std::int64_t rows);

  [[nodiscard]] std::int64_t rows() const noexcept { return rows_; }
  [[nodiscard]] std::int64_t delivered() const noexcept { return delivered_; }
  [[nodiscard]] std::int64_t rows_left() const noexcept { return rows_ - delivered_; }

 private:
  SchemaPtr schema_;
  std::vector<ColumnReader> columns_;
  std::size_t heaviest_ = 0;
  std::int64_t rows_ = 0;
  std::int64_t delivered_ = 0;
  TaskPool* pool_ = nullptr;
};

}  // namespace columnar::parquet::reader
