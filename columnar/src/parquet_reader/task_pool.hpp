#pragma once
// The helper threads of a chunk reader, named "parquet-read-<i>", and the jobs they run.
//
// A SharedJob is run by whoever comes first: a pool thread, or the thread that needs its result
// and would otherwise wait for it. Waiting therefore never depends on a pool thread being free,
// and a pool that could not start any thread simply leaves every job to its waiter. What the job
// throws is thrown again to its waiter.
//
// Dropping the pool drops the jobs not yet started and waits for the running ones, so a job may
// rely on what the pool's owner keeps alive until then.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "helper/named_thread.hpp"

namespace columnar::parquet::reader {

class SharedJob {
 public:
  explicit SharedJob(std::function<void()> work) : work_(std::move(work)) {}

  // Runs the job unless someone has started it (or it was given up).
  void run_if_unclaimed();
  // Returns once the job has run: here, when no one had started it.
  void wait();
  // The job will not run (a running one still finishes).
  void give_up() noexcept;

 private:
  enum class State { Queued, Running, Done };

  std::function<void()> work_;
  std::mutex mutex_;
  std::condition_variable done_;
  State state_ = State::Queued;
  std::exception_ptr error_;
};

class TaskPool {
 public:
  // Starts up to `threads` threads (fewer when the system refuses more).
  explicit TaskPool(std::size_t threads);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  ~TaskPool();

  // Queues the job for the pool's threads (the pool keeps it alive until it is taken).
  void submit(std::shared_ptr<SharedJob> job);
  [[nodiscard]] std::size_t size() const noexcept { return threads_.size(); }

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<SharedJob>> jobs_;
  bool stopping_ = false;
  std::vector<helper::named_thread::JoinHandle<void>> threads_;
};

}  // namespace columnar::parquet::reader
