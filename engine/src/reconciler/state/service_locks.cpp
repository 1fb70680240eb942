/*
 * Finds or creates a name's mutex in a shared table, then waits for it or tries it once.
 */
#include "reconciler/state/service_locks.hpp"

namespace brindle::reconciler {

std::shared_ptr<runtime::AsyncMutex<>> ServiceLocks::mutex_for(const std::string& name) const {
  // Released on return, before `lock` suspends, so waiting for one service never blocks look-ups
  // of others.
  std::lock_guard guard(table_->mutex);
  // A new name starts as a null slot, filled under the same guard, so concurrent first callers get
  // one mutex.
  auto& slot = table_->locks[name];
  if (!slot) slot = std::make_shared<runtime::AsyncMutex<>>();
  return slot;
}

runtime::Task<ServiceLocks::Guard> ServiceLocks::lock(std::string name) const {
  // The guard keeps the mutex's state alive on its own.
  auto mutex = mutex_for(name);
  auto guard = co_await mutex->lock();
  co_return guard;
}

std::optional<ServiceLocks::Guard> ServiceLocks::try_lock(const std::string& name) const {
  return mutex_for(name)->try_lock();
}

}  // namespace brindle::reconciler
