/*
 * Reads the next rows of a row group's columns and assembles them into a record batch. With a pool
 * and at least two columns, every column but the heaviest becomes a pool job while the calling
 * thread reads the heaviest; otherwise the columns are read one after another. Results are
 * gathered per column, and a batch is made only if none failed.
 */
#include "parquet_reader/row_group_reader.hpp"

#include <algorithm>
#include <memory>

namespace columnar::parquet::reader {

RowGroupReader::RowGroupReader(SchemaPtr schema, std::vector<ColumnReader> columns, std::int64_t rows,
                               TaskPool* pool)
    : schema_(std::move(schema)),
      columns_(std::move(columns)),
      rows_(rows),
      pool_(pool != nullptr && pool->size() > 0 ? pool : nullptr) {
  // Ties go to the earlier column, as only a greater weight replaces it.
  for (std::size_t c = 1; c < columns_.size(); ++c) {
    if (columns_[c].weight() > columns_[heaviest_].weight()) heaviest_ = c;
  }
}

std::expected<RecordBatch, ColumnarError> RowGroupReader::read(std::int64_t rows) {
  rows = std::min(rows, rows_left());
  std::vector<std::expected<ArrayDataPtr, ColumnarError>> arrays(
      columns_.size(), std::unexpected(ColumnarError::invalid("column not read")));
  if (pool_ == nullptr || columns_.size() < 2) {
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      arrays[c] = columns_[c].read(rows);
      if (!arrays[c]) return std::unexpected(arrays[c].error());
    }
  } else {
    std::vector<std::shared_ptr<SharedJob>> jobs(columns_.size());
    // However this ends, no job outlives the arrays and columns it uses.
    struct Settle {
      std::vector<std::shared_ptr<SharedJob>>& jobs;
      ~Settle() {
        for (auto& job : jobs) {
          if (!job) continue;
          job->give_up();
          try {
            job->wait();
          } catch (...) {  // already unwinding from the first failure
          }
        }
      }
    } settle{jobs};
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      if (c == heaviest_) continue;
      // Each job writes its own element of `arrays`, whose size stays fixed, so no lock is needed.
      jobs[c] = std::make_shared<SharedJob>([this, c, rows, &arrays] { arrays[c] = columns_[c].read(rows); });
      pool_->submit(jobs[c]);
    }
    arrays[heaviest_] = columns_[heaviest_].read(rows);
    // A job no thread has started yet runs here.
    for (auto& job : jobs) {
      if (job) job->wait();
    }
    // Checked once every job is done, so the error returned is that of the first failing column in
    // column order, not in time.
    for (const auto& array : arrays) {
      if (!array) return std::unexpected(array.error());
    }
  }
  std::vector<ArrayDataPtr> columns;
  columns.reserve(arrays.size());
  for (auto& array : arrays) columns.push_back(std::move(*array));
  delivered_ += rows;
  return RecordBatch::make(schema_, std::move(columns), rows);
}

}  // namespace columnar::parquet::reader
