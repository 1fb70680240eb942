#include "runtime/cancel_token.hpp"

namespace brindle::runtime {
namespace detail {

void CancelCore::cancel() {
  Completions done;  // declared first: posted after the lock is released
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  complete_all_locked(done);
}

bool CancelCore::is_cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void CancelCore::start_wait(Waiter waiter) {
  Completions done;
  std::lock_guard lock(mutex_);
  if (cancelled_) {
    done.add(std::move(waiter));
  } else {
    enqueue_locked(std::move(waiter));
  }
}

}  // namespace detail

Task<void> CancelToken::wait() const {
  return detail::suspend([core = core_](detail::Waiter waiter) { core->start_wait(std::move(waiter)); });
}

}  // namespace brindle::runtime
