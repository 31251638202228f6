#pragma once
// Bounded multi-producer multi-consumer channel.
//
// `bounded<T>(capacity)` returns a connected sender and receiver. Both handles can be
// copied; every copy counts as one more sender or receiver of the same queue.
// - `Sender::send` blocks while the queue is full. It fails (and the value is dropped)
//   when every receiver is gone, also when it is already blocked: dropping the last
//   receiver wakes all blocked senders, so a stopped consumer can never deadlock its
//   producers.
// - `Receiver::recv` blocks while the queue is empty and returns nothing once every
//   sender is gone and the queue has been drained.
// - `canceller()` of either handle gives a function that ends the queue for every handle at
//   once (a run that is stopped): blocked and later sends fail, receives return nothing, and
//   the queued values are dropped. It keeps no handle of its own.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace helper::channel {

// The error of a send on a queue without receivers.
struct SendError {
  std::string message() const { return "sending on a disconnected channel"; }
};

namespace detail {

template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mutex;
  std::condition_variable not_full;
  std::condition_variable not_empty;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  bool cancelled = false;

  void cancel() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex);
      cancelled = true;
      dropped.swap(queue);
    }
    not_full.notify_all();
    not_empty.notify_all();
  }
};

template <class T>
std::function<void()> canceller(const std::shared_ptr<State<T>>& state) {
  return [state] {
    if (state) state->cancel();
  };
}

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      release();
      state_ = other.state_;
      attach();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Blocks while the queue is full; fails once no receiver is left.
  std::expected<void, SendError> send(T value) {
    if (!state_) return std::unexpected(SendError{});
    std::unique_lock lock(state_->mutex);
    state_->not_full.wait(lock, [&] {
      return state_->receivers == 0 || state_->cancelled || state_->queue.size() < state_->capacity;
    });
    if (state_->receivers == 0 || state_->cancelled) return std::unexpected(SendError{});
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->not_empty.notify_one();
    return {};
  }

  // Gives up this handle now (as its destruction would).
  void close() { release(); }

  std::function<void()> canceller() const { return detail::canceller(state_); }

  bool is_connected() const { return static_cast<bool>(state_); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded(std::size_t capacity);

  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) { attach(); }

  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->not_empty.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver& other) : state_(other.state_) { attach(); }
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(const Receiver& other) {
    if (this != &other) {
      release();
      state_ = other.state_;
      attach();
    }
    return *this;
  }
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // Blocks while the queue is empty; nothing once every sender is gone and the queue
  // has been drained.
  std::optional<T> recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->not_empty.wait(lock,
                           [&] { return !state_->queue.empty() || state_->senders == 0 || state_->cancelled; });
    if (state_->queue.empty() || state_->cancelled) return std::nullopt;
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    lock.unlock();
    state_->not_full.notify_one();
    return value;
  }

  // Lets go of this receiver; returns the number of queued values dropped with it (when it was
  // the last receiver, nobody can take them any more).
  std::size_t close() { return release(); }

  std::function<void()> canceller() const { return detail::canceller(state_); }

  bool is_connected() const { return static_cast<bool>(state_); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded(std::size_t capacity);

  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) { attach(); }

  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  std::size_t release() {
    if (!state_) return 0;
    bool last = false;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->receivers == 0;
      // Nobody can take the queued values any more: free them now rather than when
      // the last sender goes.
      if (last) dropped.swap(state_->queue);
    }
    if (last) state_->not_full.notify_all();
    state_.reset();
    return dropped.size();
  }

  std::shared_ptr<detail::State<T>> state_;
};

// A queue holding at most `capacity` values (a capacity of 0 is taken as 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  auto state = std::make_shared<detail::State<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace helper::channel
