#include "runtime/sync.hpp"

namespace brindle::runtime::detail {

void SemaphoreCore::start_acquire(Waiter waiter, std::size_t n) {
  Completions done;
  std::lock_guard lock(mutex_);
  if (waiters_.empty() && available_ >= n) {
    available_ -= n;
    done.add(std::move(waiter));
  } else {
    enqueue_locked(std::move(waiter), n);
  }
}

bool SemaphoreCore::try_acquire(std::size_t n) {
  std::lock_guard lock(mutex_);
  if (!waiters_.empty() || available_ < n) return false;
  available_ -= n;
  return true;
}

void SemaphoreCore::release(std::size_t n) {
  Completions done;
  std::lock_guard lock(mutex_);
  available_ += n;
  grant_locked(done);
}

std::size_t SemaphoreCore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t SemaphoreCore::queued() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void SemaphoreCore::grant_locked(Completions& done) {
  while (!waiters_.empty() && waiters_.front().amount <= available_) {
    available_ -= waiters_.front().amount;
    done.add(std::move(waiters_.front().waiter));
    waiters_.pop_front();
  }
}

Task<void> acquire_permits(std::shared_ptr<SemaphoreCore> core, std::size_t n) {
  return suspend([core = std::move(core), n](Waiter waiter) { core->start_acquire(std::move(waiter), n); });
}

}  // namespace brindle::runtime::detail
