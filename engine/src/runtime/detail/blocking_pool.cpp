#include "runtime/detail/blocking_pool.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

namespace brindle::runtime::detail {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::nanoseconds idle_life)
    : max_threads_(std::max<std::size_t>(1, max_threads)), idle_life_(idle_life) {}

BlockingPool::~BlockingPool() { join(); }

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

bool BlockingPool::start_thread_locked() {
  try {
    // Detached: a thread that ends by itself has nobody to join it. join()
    // waits for the count instead, and an ending thread touches nothing of
    // the pool after its last unlock.
    std::thread([this] { run_thread(); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  ++threads_;
  return true;
}

void BlockingPool::post(Job job) {
  std::unique_lock lock(mutex_);
  if (joining_) return;
  queue_.push_back(std::move(job));
  // Jobs beyond the waiting threads get a thread of their own while the cap
  // allows; the rest wait for a thread to come free.
  if (queue_.size() > waiting_ && threads_ < max_threads_ && !start_thread_locked() && threads_ == 0) {
    // Not a single thread to run it: run it here rather than never.
    Job here = std::move(queue_.back());
    queue_.pop_back();
    lock.unlock();
    std::move(here)();
    return;
  }
  if (waiting_ > 0) work_.notify_one();
}

void BlockingPool::run_thread() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (joining_) break;
      ++waiting_;
      const bool woken = work_.wait_for(lock, idle_life_, [this] { return !queue_.empty() || joining_; });
      --waiting_;
      if (!woken) break;  // idle for its whole life
      continue;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      std::move(job)();
    } catch (...) {
      // A job let an exception escape; the thread goes on.
    }
    lock.lock();
  }
  --threads_;
  ended_.notify_all();
}

void BlockingPool::join() {
  std::unique_lock lock(mutex_);
  joining_ = true;
  work_.notify_all();
  ended_.wait(lock, [this] { return threads_ == 0; });
  // Jobs queued while no thread was left to take them (none can be, short
  // of a failed thread start) are dropped with the pool.
  queue_.clear();
}

}  // namespace brindle::runtime::detail
