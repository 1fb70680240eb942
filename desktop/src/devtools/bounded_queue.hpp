#pragma once
// The queue between the collector and one log stream. The collector's side
// never waits for the reader: a full queue lets its oldest item go, and the
// reader learns how many went before the item it takes next.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace brindle::desktop::devtools {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  struct Taken {
    T item;
    // Items dropped since the reader took the previous one.
    std::uint64_t dropped_before = 0;
  };

  // True when the oldest item had to go to make room.
  bool push(T item) {
    bool dropped = false;
    bool was_empty = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      if (items_.size() == capacity_) {
        items_.pop_front();
        ++dropped_;
        dropped = true;
      }
      was_empty = items_.empty();
      items_.push_back(std::move(item));
    }
    // The reader waits only for an empty queue: waking it for every item
    // would cost the collector a system call each.
    if (was_empty) ready_.notify_one();
    return dropped;
  }

  // The oldest item, waiting at most `limit` for one; nothing when none came
  // or the queue is closed.
  std::optional<Taken> take(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, limit, [this] { return closed_ || !items_.empty(); });
    if (closed_ || items_.empty()) return std::nullopt;
    Taken taken{std::move(items_.front()), std::exchange(dropped_, 0)};
    items_.pop_front();
    return taken;
  }

  // Removes the queued items that `unwanted` picks without counting them as
  // dropped (records the reader already has from elsewhere).
  template <class Predicate>
  void discard_if(Predicate unwanted) {
    std::lock_guard lock(mutex_);
    std::erase_if(items_, unwanted);
  }

  // Wakes the reader; nothing is queued or taken afterwards.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      items_.clear();
    }
    ready_.notify_all();
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  std::uint64_t dropped_ = 0;
  bool closed_ = false;
};

}  // namespace brindle::desktop::devtools
