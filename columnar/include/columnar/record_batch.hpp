#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "columnar/array.hpp"
#include "columnar/error.hpp"
#include "columnar/schema.hpp"

namespace columnar {

// Equally long columns, one per schema field.
class RecordBatch {
 public:
  RecordBatch() = default;

  // Checks the column count, each column's type against its field and every length against
  // num_rows (not the contents: see validate()).
  static std::expected<RecordBatch, ColumnarError> make(SchemaPtr schema, std::vector<ArrayDataPtr> columns,
                                                        std::int64_t num_rows);
  // Same, with num_rows taken from the first column (0 without columns).
  static std::expected<RecordBatch, ColumnarError> make(SchemaPtr schema, std::vector<ArrayDataPtr> columns);

  [[nodiscard]] const SchemaPtr& schema() const noexcept { return schema_; }
  [[nodiscard]] std::int64_t num_rows() const noexcept { return num_rows_; }
  [[nodiscard]] std::size_t num_columns() const noexcept { return columns_.size(); }
  [[nodiscard]] const std::vector<ArrayDataPtr>& columns() const noexcept { return columns_; }
  [[nodiscard]] const ArrayDataPtr& column(std::size_t i) const { return columns_.at(i); }
  // The column of the first field with this name, or nullptr.
  [[nodiscard]] ArrayDataPtr column_by_name(std::string_view name) const;

  // Full validation of every column (see columnar::validate).
  [[nodiscard]] std::expected<void, ColumnarError> validate() const;
  // A zero-copy slice of rows.
  [[nodiscard]] std::expected<RecordBatch, ColumnarError> slice(std::int64_t offset, std::int64_t length) const;

 private:
  SchemaPtr schema_;
  std::vector<ArrayDataPtr> columns_;
  std::int64_t num_rows_ = 0;
};

}  // namespace columnar
