#include "runtime/sync.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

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

Task<void> take_permits(std::shared_ptr<SemaphoreCore> core, std::size_t n) {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (core->try_acquire(n)) co_return;
  co_await acquire_permits(std::move(core), n);
}

}  // namespace brindle::runtime::detail
