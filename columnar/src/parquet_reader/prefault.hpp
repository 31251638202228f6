#pragma once
// Takes the page faults of a growing buffer on a task pool's threads, a window ahead of where
// the buffer is being written. Writing fresh memory costs a fault per page (and the zeroing
// of that page) on the writing thread; a reader that fills a large column alone would spend
// most of its time there. The faults are taken with MADV_POPULATE_WRITE, which leaves the
// contents as they are, so a slice may be faulted in while it is already being written.
// Without a pool, or where the system lacks the call, nothing is done.

#include <cstddef>
#include <memory>
#include <vector>

#include "parquet_reader/task_pool.hpp"

namespace columnar::parquet::reader {

class PrefaultAhead {
 public:
  explicit PrefaultAhead(TaskPool* pool) noexcept;
  PrefaultAhead(const PrefaultAhead&) = delete;
  PrefaultAhead& operator=(const PrefaultAhead&) = delete;
  // Drops the slices no thread has started and waits for the others.
  ~PrefaultAhead();

  // The buffer at `data` holds `capacity` bytes of which the first `used` are written: faults
  // in the pages up to a window past `used`. A new allocation starts over.
  void keep_ahead(std::byte* data, std::size_t used, std::size_t capacity);
  // Before the allocation is given up: no slice of it is pending afterwards.
  void settle() noexcept;

 private:
  TaskPool* pool_;
  std::byte* base_ = nullptr;
  std::size_t frontier_ = 0;  // bytes of the allocation faulted in or scheduled
  std::vector<std::shared_ptr<SharedJob>> jobs_;
};

}  // namespace columnar::parquet::reader
