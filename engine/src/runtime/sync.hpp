#pragma once
// Asynchronous locks: a counting semaphore with RAII permits, a mutex and a
// read-write lock, each over a value. All three serve waiters strictly in
// arrival order (a request that cannot be granted holds back every later
// one), support per-operation cancellation (a cancelled waiter leaves the
// queue and the ones behind it move up), complete their waiters through the
// waiters' executors, and can be released from any thread.
//
// A cancelled acquisition unwinds the awaiting coroutine (Asio throws
// operation_aborted into it); the runtime's task and timeout boundaries turn
// that into a value. Locks are not copyable: share one through a shared
// handle (std::shared_ptr). Guards keep the lock's state alive, so a guard may
// outlive the lock object.
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "runtime/asio.hpp"
#include "runtime/detail/waiter.hpp"

namespace brindle::runtime {

namespace detail {

class SemaphoreCore final : public WaiterCore {
 public:
  explicit SemaphoreCore(std::size_t permits) : available_(permits) {}

  // Grants n permits to the waiter now (completion posted) or queues it.
  void start_acquire(Waiter waiter, std::size_t n);
  // Takes n permits only when they are free and nobody is queued.
  bool try_acquire(std::size_t n);
  void release(std::size_t n);
  std::size_t available() const;
  std::size_t queued() const;

 private:
  void grant_locked(Completions& done);
  void after_cancel_locked(Completions& done) override { grant_locked(done); }

  std::size_t available_;
};

// Suspends until n permits of core are granted to the caller.
Task<void> acquire_permits(std::shared_ptr<SemaphoreCore> core, std::size_t n);
// The same, without suspending when the permits are free and nobody waits
// for them: an uncontended lock costs no trip through the scheduler. A
// caller that has been cancelled is refused either way.
Task<void> take_permits(std::shared_ptr<SemaphoreCore> core, std::size_t n);

}  // namespace detail

// Permits of an AsyncSemaphore, given back when the permit is destroyed or
// released. Move-only; may be released on any thread.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreCore> core, std::size_t count)
      : core_(std::move(core)), count_(count) {}
  SemaphorePermit(SemaphorePermit&& other) noexcept
      : core_(std::move(other.core_)), count_(std::exchange(other.count_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
      count_ = std::exchange(other.count_, 0);
    }
    return *this;
  }
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  // Gives the permits back now; afterwards the permit is empty.
  void release() {
    if (core_) {
      auto core = std::move(core_);
      core_.reset();
      core->release(std::exchange(count_, 0));
    }
  }
  std::size_t count() const { return core_ ? count_ : 0; }
  explicit operator bool() const { return static_cast<bool>(core_); }

 private:
  std::shared_ptr<detail::SemaphoreCore> core_;
  std::size_t count_ = 0;
};

// A counting semaphore, fair (FIFO).
class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits) : core_(std::make_shared<detail::SemaphoreCore>(permits)) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits for one permit.
  Task<SemaphorePermit> acquire() const { return acquire_from(core_); }
  std::optional<SemaphorePermit> try_acquire() const {
    if (core_->try_acquire(1)) return SemaphorePermit(core_, 1);
    return std::nullopt;
  }
  std::size_t available_permits() const { return core_->available(); }
  // Number of acquisitions waiting (for tests and diagnostics).
  std::size_t queued() const { return core_->queued(); }

 private:
  static Task<SemaphorePermit> acquire_from(std::shared_ptr<detail::SemaphoreCore> core) {
    co_await detail::take_permits(core, 1);
    co_return SemaphorePermit(core, 1);
  }

  std::shared_ptr<detail::SemaphoreCore> core_;
};

namespace detail {

template <class T>
struct LockedValue {
  LockedValue(std::size_t permits, T initial)
      : core(std::make_shared<SemaphoreCore>(permits)), value(std::move(initial)) {}
  std::shared_ptr<SemaphoreCore> core;
  T value;
};

// A guard: the lock's state and the permits that hold it.
template <class T>
class LockGuardBase {
 public:
  LockGuardBase() = default;
  LockGuardBase(std::shared_ptr<LockedValue<T>> state, std::size_t permits)
      : state_(state), permit_(state->core, permits) {}
  LockGuardBase(LockGuardBase&&) noexcept = default;
  LockGuardBase& operator=(LockGuardBase&&) noexcept = default;

  // Releases the lock now; the guard is empty afterwards.
  void unlock() {
    permit_.release();
    state_.reset();
  }
  explicit operator bool() const { return static_cast<bool>(permit_); }

 protected:
  std::shared_ptr<LockedValue<T>> state_;
  SemaphorePermit permit_;
};

}  // namespace detail

template <class T>
class MutexGuard : public detail::LockGuardBase<T> {
 public:
  using detail::LockGuardBase<T>::LockGuardBase;
  T& operator*() const { return this->state_->value; }
  T* operator->() const { return &this->state_->value; }
};

// An asynchronous mutex over a value of type T.
template <class T = std::monostate>
class AsyncMutex {
 public:
  AsyncMutex() : state_(std::make_shared<detail::LockedValue<T>>(1, T{})) {}
  explicit AsyncMutex(T initial) : state_(std::make_shared<detail::LockedValue<T>>(1, std::move(initial))) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<MutexGuard<T>> lock() const { return lock_state(state_); }
  std::optional<MutexGuard<T>> try_lock() const {
    if (state_->core->try_acquire(1)) return MutexGuard<T>(adopt(state_));
    return std::nullopt;
  }
  bool is_locked() const { return state_->core->available() == 0; }
  // Number of lock requests waiting (for tests and diagnostics).
  std::size_t queued() const { return state_->core->queued(); }

 private:
  // A guard for permits already taken.
  static MutexGuard<T> adopt(const std::shared_ptr<detail::LockedValue<T>>& state) {
    return MutexGuard<T>(state, 1);
  }
  static Task<MutexGuard<T>> lock_state(std::shared_ptr<detail::LockedValue<T>> state) {
    co_await detail::take_permits(state->core, 1);
    co_return adopt(state);
  }

  std::shared_ptr<detail::LockedValue<T>> state_;
};

template <class T>
class ReadGuard : public detail::LockGuardBase<T> {
 public:
  using detail::LockGuardBase<T>::LockGuardBase;
  const T& operator*() const { return this->state_->value; }
  const T* operator->() const { return &this->state_->value; }
};

template <class T>
class WriteGuard : public detail::LockGuardBase<T> {
 public:
  using detail::LockGuardBase<T>::LockGuardBase;
  T& operator*() const { return this->state_->value; }
  T* operator->() const { return &this->state_->value; }
};

// An asynchronous read-write lock over a value of type T, FIFO-fair: requests
// are granted in arrival order, so a reader that arrives after a queued writer
// waits behind it, while readers that arrive with no writer ahead of them share
// the lock at once. (A reader takes one permit, a writer all of them.)
template <class T = std::monostate>
class AsyncRwLock {
 public:
  static constexpr std::size_t kMaxReaders = std::size_t{1} << 30;

  AsyncRwLock() : state_(std::make_shared<detail::LockedValue<T>>(kMaxReaders, T{})) {}
  explicit AsyncRwLock(T initial)
      : state_(std::make_shared<detail::LockedValue<T>>(kMaxReaders, std::move(initial))) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  Task<ReadGuard<T>> read() const { return read_state(state_); }
  Task<WriteGuard<T>> write() const { return write_state(state_); }
  std::optional<ReadGuard<T>> try_read() const {
    if (state_->core->try_acquire(1)) return ReadGuard<T>(state_, 1);
    return std::nullopt;
  }
  std::optional<WriteGuard<T>> try_write() const {
    if (state_->core->try_acquire(kMaxReaders)) return WriteGuard<T>(state_, kMaxReaders);
    return std::nullopt;
  }
  // Number of requests waiting (for tests and diagnostics).
  std::size_t queued() const { return state_->core->queued(); }

 private:
  static Task<ReadGuard<T>> read_state(std::shared_ptr<detail::LockedValue<T>> state) {
    co_await detail::take_permits(state->core, 1);
    co_return ReadGuard<T>(state, 1);
  }
  static Task<WriteGuard<T>> write_state(std::shared_ptr<detail::LockedValue<T>> state) {
    co_await detail::take_permits(state->core, kMaxReaders);
    co_return WriteGuard<T>(state, kMaxReaders);
  }

  std::shared_ptr<detail::LockedValue<T>> state_;
};

}  // namespace brindle::runtime
