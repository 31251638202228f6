/*
 * Ties a schema to its columns and a row count as one RecordBatch. make() checks the parts against
 * each other before it fills the batch, and the other methods lean on that: field i describes
 * column i, and no column is null. validate() and slice() hand the work to the free functions for
 * single columns and stop at the first error.
 */
#include "columnar/record_batch.hpp"

#include <string>

namespace columnar {

std::expected<RecordBatch, ColumnarError> RecordBatch::make(SchemaPtr schema, std::vector<ArrayDataPtr> columns,
                                                            std::int64_t num_rows) {
  if (!schema) return std::unexpected(ColumnarError::invalid("record batch without a schema"));
  if (num_rows < 0) return std::unexpected(ColumnarError::invalid("record batch with a negative row count"));
  if (columns.size() != schema->num_fields()) {
    return std::unexpected(ColumnarError::invalid("record batch has " + std::to_string(columns.size()) +
                                                  " columns, the schema " + std::to_string(schema->num_fields()) +
                                                  " fields"));
  }
  // The first mismatch is returned. The null test comes first because the type and length tests
  // dereference the column.
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Field& f = *schema->field(i);
    if (!columns[i] || !columns[i]->type) {
      return std::unexpected(ColumnarError::invalid("column '" + f.name + "' is missing"));
    }
    if (!columns[i]->type->equals(*f.type)) {
      return std::unexpected(ColumnarError::invalid("column '" + f.name + "' is of type " +
                                                    columns[i]->type->to_string() + ", the schema says " +
                                                    f.type->to_string()));
    }
    if (columns[i]->length != num_rows) {
      return std::unexpected(ColumnarError::invalid("column '" + f.name + "' has " +
                                                    std::to_string(columns[i]->length) + " rows, the batch " +
                                                    std::to_string(num_rows)));
    }
  }
  RecordBatch b;
  b.schema_ = std::move(schema);
  b.columns_ = std::move(columns);
  b.num_rows_ = num_rows;
  return b;
}

// The row count comes from the first column, read before columns is moved. With no columns it is
// 0; a null first column also gives 0 and is then reported by the full make().
std::expected<RecordBatch, ColumnarError> RecordBatch::make(SchemaPtr schema, std::vector<ArrayDataPtr> columns) {
  const std::int64_t rows = columns.empty() || !columns[0] ? 0 : columns[0]->length;
  return make(std::move(schema), std::move(columns), rows);
}

// If names repeat, the first match wins.
ArrayDataPtr RecordBatch::column_by_name(std::string_view name) const {
  if (!schema_) return nullptr;
  const auto i = schema_->field_index(name);
  return i ? columns_[*i] : nullptr;
}

std::expected<void, ColumnarError> RecordBatch::validate() const {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    // Qualified because the member function of the same name hides the free one. The error is
    // copied so that the column name can be put in front of its detail.
    if (auto ok = columnar::validate(*columns_[i]); !ok) {
      ColumnarError e = ok.error();
      e.detail = "column '" + schema_->field(i)->name + "': " + e.detail;
      return std::unexpected(std::move(e));
    }
  }
  return {};
}

std::expected<RecordBatch, ColumnarError> RecordBatch::slice(std::int64_t offset, std::int64_t length) const {
  std::vector<ArrayDataPtr> cols;
  cols.reserve(columns_.size());
  for (const auto& c : columns_) {
    auto s = columnar::slice(c, offset, length);
    if (!s) return std::unexpected(s.error());
    cols.push_back(std::move(*s));
  }
  // Still needed for a batch without columns, where the loop checks nothing. Subtracting avoids
  // overflow in offset + length.
  if (offset < 0 || length < 0 || offset > num_rows_ || length > num_rows_ - offset) {
    return std::unexpected(ColumnarError::out_of_range("row slice outside the batch"));
  }
  RecordBatch b;
  b.schema_ = schema_;
  b.columns_ = std::move(cols);
  b.num_rows_ = length;
  return b;
}

}  // namespace columnar
