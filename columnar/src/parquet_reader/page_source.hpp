#pragma once
// The data pages of one column chunk, handed out one at a time in file order: page headers are
// read as they are reached (dictionary pages decoded on the way, index pages passed over), then
// each page's body is read, decompressed and decoded. Without a task pool this happens when
// the page is asked for, so one page is in memory at a time. With a pool, the next pages are
// read and decoded on its threads while the current one is used (a page that no thread has
// started when it is asked for is decoded by the caller).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "parquet_reader/internal.hpp"
#include "parquet_reader/task_pool.hpp"

namespace columnar::parquet::reader {

// How far ahead of their use pages are decoded: up to `pages` pages, and no further page once
// those pending hold `bytes` bytes (as stored plus decompressed, as their headers say); one
// page at least.
struct ReadAhead {
  std::size_t pages = 1;
  std::uint64_t bytes = 0;
};

class PageSource {
 public:
  // The column chunk [start, start + length) of `source`, whose pages hold `num_values` levels.
  // `pool` (optional) decodes pages `ahead`; it must outlive this source.
  PageSource(std::shared_ptr<const ByteSource> source, std::uint64_t start, std::uint64_t length,
             std::uint64_t num_values, std::shared_ptr<const PageContext> context, TaskPool* pool,
             ReadAhead ahead);
  PageSource(PageSource&&) noexcept = default;
  PageSource& operator=(PageSource&&) noexcept = default;
  // Pages decoded ahead and not yet handed out are given up.
  ~PageSource();

  // The next data page; nullptr once the pages have handed out every value of the chunk.
  std::expected<std::unique_ptr<DecodedPage>, ColumnarError> next();
  // A page handed out before, whose buffers the next pages may reuse.
  void recycle(std::unique_ptr<DecodedPage> page);

 private:
  struct Slot;

  // The next data page's job; nothing when every value has been seen.
  std::expected<std::optional<PageJob>, ColumnarError> scan();
  std::expected<PageHeader, ColumnarError> read_header(std::size_t& consumed);
  // Queues jobs on the pool until the pages pending reach the read-ahead's limits.
  void fill();
  std::unique_ptr<DecodedPage> spare_page();
  void cancel_pending() noexcept;

  std::shared_ptr<const ByteSource> source_;
  std::uint64_t pos_ = 0;
  std::uint64_t end_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t seen_ = 0;
  std::shared_ptr<const PageContext> context_;
  std::shared_ptr<const Values> dictionary_;
  std::vector<std::uint8_t> header_bytes_;
  std::vector<std::unique_ptr<DecodedPage>> spare_;
  TaskPool* pool_ = nullptr;
  std::size_t ahead_ = 0;
  std::uint64_t ahead_bytes_ = 0;
  std::uint64_t pending_bytes_ = 0;  // stored plus decompressed bytes of the pages pending
  std::deque<std::shared_ptr<Slot>> pending_;
  std::optional<ColumnarError> scan_error_;  // handed out after the pages before it
  bool scanned_all_ = false;
};

}  // namespace columnar::parquet::reader
