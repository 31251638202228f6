#pragma once
// The helper threads of a chunk reader, named "parquet-read-<i>": they run queued jobs in the
// order submitted. Dropping the pool drops the jobs not yet started and waits for the running
// ones, so a job may rely on what the pool's owner keeps alive until then.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "helper/named_thread.hpp"

namespace columnar::parquet::reader {

class TaskPool {
 public:
  // Starts up to `threads` threads (fewer when the system refuses more).
  explicit TaskPool(std::size_t threads);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  ~TaskPool();

  void submit(std::function<void()> job);
  [[nodiscard]] std::size_t size() const noexcept { return threads_.size(); }

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<helper::named_thread::JoinHandle<void>> threads_;
};

}  // namespace columnar::parquet::reader
