/*
 * Walks the pages of one column chunk and turns each data page into a DecodedPage. scan() moves
 * from header to header and yields one job per data page, decoding a dictionary page on the way so
 * that later jobs can share it. Without a pool, next() scans and loads a page in one go. With one,
 * fill() keeps a queue of slots loading and next() takes them from the front, so pages come out in
 * file order whichever load finishes first.
 */
#include "parquet_reader/page_source.hpp"

#include <algorithm>
#include <string>

namespace columnar::parquet::reader {

namespace {

ColumnarError bad(const std::string& what) { return ColumnarError::invalid("Parquet data: " + what); }

// Page headers are read through a window that grows until the header fits.
constexpr std::size_t kHeaderWindow = 256;
constexpr std::size_t kLargestHeader = std::size_t{16} << 20;

// The memory a decoded page holds, body and decompressed values, counted against the
// read-ahead (its header's sizes were checked when it was scanned).
std::uint64_t page_bytes(const PageJob& job) {
  return static_cast<std::uint64_t>(job.header.compressed_page_size) +
         static_cast<std::uint64_t>(job.header.uncompressed_page_size);
}

}  // namespace

// A page being read ahead: its job reads and decodes it into `page`.
struct PageSource::Slot {
  PageJob job;
  // Shared owners rather than references, since a load running on a pool thread may outlast the
  // PageSource that queued it.
  std::shared_ptr<const ByteSource> source;
  std::shared_ptr<const PageContext> context;
  std::shared_ptr<const Values> dictionary;
  std::unique_ptr<DecodedPage> page;
  std::expected<void, ColumnarError> result;
  SharedJob load{[this] { result = load_data_page(*source, job, *context, dictionary.get(), *page); }};
};

// A pool without threads counts as no pool. At least one page of read-ahead is forced: with zero,
// fill() would queue nothing and next() would report the end of the chunk at once.
PageSource::PageSource(std::shared_ptr<const ByteSource> source, std::uint64_t start, std::uint64_t length,
                       std::uint64_t num_values, std::shared_ptr<const PageContext> context, TaskPool* pool,
                       ReadAhead ahead)
    : source_(std::move(source)),
      pos_(start),
      end_(start + length),
      total_(num_values),
      context_(std::move(context)),
      pool_(pool != nullptr && pool->size() > 0 ? pool : nullptr),
      ahead_(std::max<std::size_t>(ahead.pages, 1)),
      ahead_bytes_(ahead.bytes) {}

PageSource::~PageSource() { cancel_pending(); }

void PageSource::cancel_pending() noexcept {
  for (auto& slot : pending_) slot->load.give_up();
  pending_.clear();
  pending_bytes_ = 0;
}

std::unique_ptr<DecodedPage> PageSource::spare_page() {
  if (spare_.empty()) return std::make_unique<DecodedPage>();
  auto page = std::move(spare_.back());
  spare_.pop_back();
  return page;
}

// Keeps at most `ahead_` + 1 spares, as many as the pages read ahead plus one in use; a null page
// is ignored.
void PageSource::recycle(std::unique_ptr<DecodedPage> page) {
  if (page && spare_.size() <= ahead_) spare_.push_back(std::move(page));
}

std::expected<PageHeader, ColumnarError> PageSource::read_header(std::size_t& consumed) {
  const std::uint64_t left = end_ - pos_;
  std::size_t window = static_cast<std::size_t>(std::min<std::uint64_t>(kHeaderWindow, left));
  while (true) {
    header_bytes_.resize(window);
    if (auto ok = source_->read_at(pos_, header_bytes_); !ok) return std::unexpected(ok.error());
    auto header = decode_page_header(header_bytes_, &consumed);
    if (header) return std::move(*header);
    // A header cut by the window decodes once the window holds it.
    if (window == left || window >= kLargestHeader) return std::unexpected(header.error());
    // Any decoding error is retried with more bytes until the window reaches its limit. It grows
    // from 256 to 4096 to 65536 and on up to 16 MiB, capped by what is left: with 1000 bytes left
    // it goes from 256 to 1000, and a failure there is final.
    window = static_cast<std::size_t>(std::min<std::uint64_t>({std::uint64_t{window} * 16, left, kLargestHeader}));
  }
}

std::expected<std::optional<PageJob>, ColumnarError> PageSource::scan() {
  while (seen_ < total_) {
    if (pos_ >= end_) {
      return std::unexpected(bad("column chunk ends after " + std::to_string(seen_) + " of " +
                                 std::to_string(total_) + " values"));
    }
    std::size_t consumed = 0;
    auto header = read_header(consumed);
    if (!header) return std::unexpected(header.error());
    pos_ += consumed;
    const std::int32_t csize = header->compressed_page_size;
    const std::int32_t usize = header->uncompressed_page_size;
    // The sizes are signed, so negatives are refused before the casts here and in page_bytes()
    // could turn them into huge values.
    if (csize < 0 || usize < 0 || static_cast<std::uint64_t>(csize) > end_ - pos_) {
      return std::unexpected(bad("page of " + std::to_string(csize) + " bytes past the end of its column chunk"));
    }
    const std::uint64_t body = pos_;
    pos_ += static_cast<std::uint64_t>(csize);

    if (header->type == PageType::DictionaryPage) {
      if (dictionary_ || seen_ != 0) return std::unexpected(bad("dictionary page after the first page"));
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(csize));
      if (auto ok = source_->read_at(body, bytes); !ok) return std::unexpected(ok.error());
      auto dictionary = std::make_shared<Values>();
      if (auto ok = load_dictionary_page(bytes, *header, *context_, *dictionary); !ok) return std::unexpected(ok.error());
      dictionary_ = std::move(dictionary);
      continue;
    }
    if (header->type != PageType::DataPage && header->type != PageType::DataPageV2) continue;  // index pages

    std::int32_t count = 0;
    if (header->type == PageType::DataPage) {
      if (!header->data_page_header) return std::unexpected(bad("data page without its header"));
      count = header->data_page_header->num_values;
    } else {
      if (!header->data_page_header_v2) return std::unexpected(bad("data page without its header"));
      count = header->data_page_header_v2->num_values;
    }
    if (count < 0) return std::unexpected(bad("negative page value count"));
    // `seen_` never exceeds `total_`, so the subtraction cannot wrap: with 900 of 1000 values
    // seen, a page of 101 is refused.
    if (static_cast<std::uint64_t>(count) > total_ - seen_) {
      return std::unexpected(bad("pages hold more values than their column chunk"));
    }
    seen_ += static_cast<std::uint64_t>(count);
    return PageJob{std::move(*header), body};
  }
  return std::optional<PageJob>{};
}

void PageSource::fill() {
  // The byte limit is tested before a page is added, so the last one may overshoot it, and an
  // empty queue takes a page whatever its size.
  while (pending_.size() < ahead_ && (pending_.empty() || pending_bytes_ < ahead_bytes_) && !scanned_all_ &&
         !scan_error_) {
    auto job = scan();
    if (!job) {
      scan_error_ = job.error();
      return;
    }
    if (!*job) {
      scanned_all_ = true;
      return;
    }
    auto slot = std::make_shared<Slot>();
    slot->job = std::move(**job);
    slot->source = source_;
    slot->context = context_;
    slot->dictionary = dictionary_;
    slot->page = spare_page();
    pending_bytes_ += page_bytes(slot->job);
    pending_.push_back(slot);
    // This pointer refers to `load` but shares ownership of the whole slot, so the buffers the job
    // uses live as long as the pool holds it.
    pool_->submit(std::shared_ptr<SharedJob>(slot, &slot->load));
  }
}

std::expected<std::unique_ptr<DecodedPage>, ColumnarError> PageSource::next() {
  if (pool_ == nullptr) {
    auto job = scan();
    if (!job) return std::unexpected(job.error());
    if (!*job) return std::unique_ptr<DecodedPage>();
    auto page = spare_page();
    if (auto ok = load_data_page(*source_, **job, *context_, dictionary_.get(), *page); !ok) {
      return std::unexpected(ok.error());
    }
    return page;
  }
  fill();
  if (pending_.empty()) {
    if (scan_error_) return std::unexpected(*scan_error_);
    return std::unique_ptr<DecodedPage>();
  }
  const std::shared_ptr<Slot> slot = std::move(pending_.front());
  pending_.pop_front();
  pending_bytes_ -= page_bytes(slot->job);
  // `result` and `page` belong to the job until wait() returns; only then may they be read or
  // moved out.
  slot->load.wait();
  fill();
  if (!slot->result) return std::unexpected(slot->result.error());
  return std::move(slot->page);
}

}  // namespace columnar::parquet::reader
