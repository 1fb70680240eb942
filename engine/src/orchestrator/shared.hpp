#pragma once
// The state that every copy of an Orchestrator shares.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "orchestrator/orchestrator.hpp"
#include "reconciler/reconciler.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/once_cell.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "utils/text/time.hpp"

namespace brindle::orchestrator {

inline constexpr std::string_view kLifecycleTarget = "brindle::orchestrator::lifecycle";
inline constexpr std::string_view kManifestTarget = "brindle::orchestrator::manifest";

// One of the orchestrator's own loops. `present` follows the slot for the
// liveness probe, which reads it without queueing behind the lock.
struct LoopSlot {
  runtime::AsyncMutex<std::optional<runtime::TaskHandle<void>>> task;
  std::atomic<bool> present{false};
};

struct Orchestrator::Shared {
  std::shared_ptr<Store> store;
  std::shared_ptr<reconciler::Reconciler> reconciler;
  LoopSlot refresh_task;
  LoopSlot ip_monitor_task;
  runtime::AsyncRwLock<runtime::CancelToken> shutdown_token;
  runtime::AsyncMutex<utils::Timestamp> started_at{utils::now_utc()};
  runtime::AsyncMutex<std::optional<utils::Timestamp>> last_manifest_refresh_at;
  runtime::AsyncMutex<std::optional<std::string>> last_lan_ip;
  runtime::AsyncOnceCell<std::monostate> manifest_restored;
  runtime::AsyncMutex<std::uint32_t> refresh_failures{0};
  // Spans read-latest, pipeline, hand-over and append (and a refresh's
  // fetch), so that the loops, the overrides and a posted manifest cannot
  // undo one another. Taken after `lifecycle`, before the reconciler's manifest.
  runtime::AsyncMutex<> apply;
  // Start, stop, restart and the resets, one at a time.
  runtime::AsyncMutex<> lifecycle;
};

// One store call on the blocking pool: a write may wait there for the
// database's busy timeout (10 s, another process holding the write lock)
// without holding a runtime worker. `args` are copied into the call.
template <class Method, class... Args>
runtime::Task<std::invoke_result_t<Method, const Store&, const Args&...>> store_call(std::shared_ptr<Store> store,
                                                                                    Method method, Args... args) {
  auto call = [store = std::move(store), method, ... args = std::move(args)] { return ((*store).*method)(args...); };
  return runtime::run_blocking(std::move(call));
}

}  // namespace brindle::orchestrator
