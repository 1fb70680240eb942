// Replacing and clearing the service overrides; a running engine applies its
// latest manifest again so that the change reaches the services.
#include "orchestrator/shared.hpp"

namespace brindle::orchestrator {

runtime::Task<Result<void>> Orchestrator::reapply_after_overrides_locked() const {
  auto latest = co_await store_call(shared_->store, &Store::get_latest_manifest);
  if (!latest) co_return unexpected(std::move(latest).error());
  // Without history or a running loop the map waits for the next manifest.
  if (!*latest) co_return Result<void>();
  if (!co_await shared_->reconciler->is_running()) co_return Result<void>();
  auto applied = co_await apply_locked(std::move(**latest));
  if (!applied) co_return unexpected(std::move(applied).error());
  co_return Result<void>();
}

runtime::Task<Result<void>> Orchestrator::set_service_overrides(manifest::ServiceOverrides overrides) const {
  auto apply = co_await shared_->apply.lock();
  auto stored = co_await store_call(shared_->store, &Store::set_service_overrides, std::move(overrides));
  if (!stored) co_return stored;
  co_return co_await reapply_after_overrides_locked();
}

runtime::Task<Result<void>> Orchestrator::clear_service_overrides() const {
  auto apply = co_await shared_->apply.lock();
  auto cleared = co_await store_call(shared_->store, &Store::clear_service_overrides);
  if (!cleared) co_return cleared;
  co_return co_await reapply_after_overrides_locked();
}

}  // namespace brindle::orchestrator
