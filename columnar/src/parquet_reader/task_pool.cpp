/*
 * Runs queued jobs on worker threads while letting a waiter run a job itself. A job's state
 * changes under its own mutex, so the first thread to claim it executes the work and others find
 * it taken. The pool's mutex guards the queue and the stop flag, and is released before a job
 * runs.
 */
#include "parquet_reader/task_pool.hpp"

#include <string>

namespace columnar::parquet::reader {

void SharedJob::run_if_unclaimed() {
  {
    const std::lock_guard lock(mutex_);
    if (state_ != State::Queued) return;
    state_ = State::Running;
  }
  std::exception_ptr error;
  try {
    work_();
  } catch (...) {
    // Keeping the exception lets the job still reach Done, so waiters wake up and the pool thread
    // survives.
    error = std::current_exception();
  }
  {
    const std::lock_guard lock(mutex_);
    error_ = error;
    state_ = State::Done;
  }
  done_.notify_all();
}

void SharedJob::wait() {
  run_if_unclaimed();
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return state_ == State::Done; });
  if (error_) std::rethrow_exception(error_);
}

void SharedJob::give_up() noexcept {
  const std::lock_guard lock(mutex_);
  if (state_ == State::Queued) state_ = State::Done;
}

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
    // Dropped jobs stay Queued, so a thread still holding one can run it through wait().
    jobs_.clear();
  }
  wake_.notify_all();
  for (auto& thread : threads_) (void)thread.join();
}

void TaskPool::submit(std::shared_ptr<SharedJob> job) {
  if (threads_.empty()) return;
  {
    const std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void TaskPool::run() {
  while (true) {
    std::shared_ptr<SharedJob> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job->run_if_unclaimed();
  }
}

}  // namespace columnar::parquet::reader
