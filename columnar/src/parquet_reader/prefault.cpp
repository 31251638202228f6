#include "parquet_reader/prefault.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace columnar::parquet::reader {

namespace {

// Slices of this size are faulted in by one job; the window is how far ahead of the writer
// they are scheduled. Buffers smaller than kSmallest are left to the writer.
constexpr std::size_t kSlice = std::size_t{8} << 20;
constexpr std::size_t kWindow = std::size_t{64} << 20;
constexpr std::size_t kSmallest = std::size_t{16} << 20;
constexpr std::size_t kPage = 4096;

void populate(std::byte* data, std::size_t bytes) noexcept {
#ifdef MADV_POPULATE_WRITE
  (void)::madvise(data, bytes, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace

PrefaultAhead::PrefaultAhead(TaskPool* pool) noexcept : pool_(pool != nullptr && pool->size() > 0 ? pool : nullptr) {}

PrefaultAhead::~PrefaultAhead() { settle(); }

void PrefaultAhead::settle() noexcept {
  for (auto& job : jobs_) {
    job->give_up();
    try {
      job->wait();
    } catch (...) {  // a fault-in cannot throw; nothing to report
    }
  }
  jobs_.clear();
}

void PrefaultAhead::keep_ahead(std::byte* data, std::size_t used, std::size_t capacity) {
  if (pool_ == nullptr || capacity < kSmallest || reinterpret_cast<std::uintptr_t>(data) % kPage != 0) return;
  if (data != base_) {
    settle();
    base_ = data;
    frontier_ = used / kPage * kPage;
  }
  const std::size_t target = std::min(capacity, used + kWindow);
  while (frontier_ < target) {
    const std::size_t n = std::min(kSlice, capacity - frontier_);
    auto job = std::make_shared<SharedJob>([p = base_ + frontier_, n] { populate(p, n); });
    jobs_.push_back(job);
    pool_->submit(std::move(job));
    frontier_ += n;
  }
}

}  // namespace columnar::parquet::reader
