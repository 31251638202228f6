#pragma once
// The selected columns of one row group, read a number of rows at a time into record batches.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <vector>

#include "columnar/record_batch.hpp"
#include "parquet_reader/column_reader.hpp"

namespace columnar::parquet::reader {

class RowGroupReader {
 public:
  RowGroupReader(SchemaPtr schema, std::vector<ColumnReader> columns, std::int64_t rows)
      : schema_(std::move(schema)), columns_(std::move(columns)), rows_(rows) {}

  // The next `rows` rows (at most those left) of every selected column.
  std::expected<RecordBatch, ColumnarError> read(std::int64_t rows) {
    rows = std::min(rows, rows_left());
    std::vector<ArrayDataPtr> arrays;
    arrays.reserve(columns_.size());
    for (auto& column : columns_) {
      auto array = column.read(rows);
      if (!array) return std::unexpected(array.error());
      arrays.push_back(std::move(*array));
    }
    delivered_ += rows;
    return RecordBatch::make(schema_, std::move(arrays), rows);
  }

  [[nodiscard]] std::int64_t rows() const noexcept { return rows_; }
  [[nodiscard]] std::int64_t delivered() const noexcept { return delivered_; }
  [[nodiscard]] std::int64_t rows_left() const noexcept { return rows_ - delivered_; }

 private:
  SchemaPtr schema_;
  std::vector<ColumnReader> columns_;
  std::int64_t rows_ = 0;
  std::int64_t delivered_ = 0;
};

}  // namespace columnar::parquet::reader
