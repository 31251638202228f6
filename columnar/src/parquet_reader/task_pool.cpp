#include "parquet_reader/task_pool.hpp"

#include <string>

namespace columnar::parquet::reader {

TaskPool::TaskPool(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    auto handle = helper::named_thread::spawn("parquet-read-" + std::to_string(i), [this] { run(); });
    if (!handle) break;  // the jobs are then run by those who wait for them
    threads_.push_back(std::move(*handle));
  }
}

TaskPool::~TaskPool() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  for (auto& thread : threads_) (void)thread.join();
}

void TaskPool::submit(std::function<void()> job) {
  if (threads_.empty()) return;
  {
    const std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void TaskPool::run() {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace columnar::parquet::reader
