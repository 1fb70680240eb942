// The orchestrator's two background loops: the manifest refresh from its
// recorded source, with back-off after failures, and the LAN-address monitor.
#include <limits>
#include <utility>

#include "orchestrator/shared.hpp"
#include "runtime/ticker.hpp"
#include "runtime/timeout.hpp"
#include "utils/log/log.hpp"
#include "utils/network/lan_ip.hpp"

namespace brindle::orchestrator {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kMaxBackoff = 1h;

// A wait for the next tick or the token, neither with priority. True when
// the token won.
runtime::Task<bool> cancelled_before(runtime::Task<void> other, const runtime::CancelToken& token) {
  auto woke = co_await runtime::select(token.wait(), std::move(other));
  co_return woke.index() == 0;
}

std::string debug_optional(const std::optional<std::string>& text) {
  return text ? fmt::format("Some(\"{}\")", *text) : std::string("None");
}

}  // namespace

std::chrono::nanoseconds refresh_backoff(std::chrono::nanoseconds interval, std::uint32_t failures) {
  if (interval <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  if (failures >= 62) return kMaxBackoff;
  const std::int64_t factor = std::int64_t{1} << failures;
  if (interval.count() > kMaxBackoff.count() / factor) return kMaxBackoff;
  return std::min(kMaxBackoff, interval * factor);
}

runtime::Task<void> manifest_refresh_loop(std::chrono::nanoseconds interval, runtime::CancelToken token,
                                          std::shared_ptr<Orchestrator> orchestrator) {
  const auto& shared = *orchestrator->shared_;
  runtime::Ticker ticker(co_await runtime::asio::this_coro::executor, interval, runtime::MissedTickPolicy::Burst);
  co_await ticker.tick();  // the first tick is due at once: the first refresh comes one interval later
  for (;;) {
    if (!co_await ticker.tick_unless(token)) {
      log::info(kLifecycleTarget, "Manifest refresh loop shutdown signal received, exiting gracefully");
      break;
    }
    std::uint32_t failures = 0;
    {
      auto count = co_await shared.refresh_failures.lock();
      failures = *count;
    }
    if (failures > 0) {
      const auto backoff = refresh_backoff(interval, failures);
      log::info(kLifecycleTarget, "Manifest refresh backoff active: waiting {} seconds (failure count: {})",
                std::chrono::duration_cast<std::chrono::seconds>(backoff).count(), failures);
      if (co_await cancelled_before(runtime::sleep_for(backoff), token)) {
        log::info(kLifecycleTarget, "Manifest refresh loop shutdown during backoff");
        break;
      }
    }
    auto refreshed = co_await orchestrator->refresh_manifest();
    auto count = co_await shared.refresh_failures.lock();
    if (refreshed) {
      if (*count > 0) {
        log::info(kLifecycleTarget, "Manifest refresh recovered after {} failures", *count);
        *count = 0;
      }
      log::debug(kLifecycleTarget, "Manifest refreshed successfully: version {}", refreshed->version);
    } else {
      if (*count < std::numeric_limits<std::uint32_t>::max()) ++*count;
      log::warn(kLifecycleTarget, "Manifest refresh failed (attempt {}): {}", *count, refreshed.error());
    }
  }
  log::info(kLifecycleTarget, "Manifest refresh loop exited cleanly");
}

runtime::Task<void> ip_monitor_loop(std::chrono::nanoseconds interval, runtime::CancelToken token,
                                    std::shared_ptr<Orchestrator> orchestrator) {
  const auto& shared = *orchestrator->shared_;
  runtime::Ticker ticker(co_await runtime::asio::this_coro::executor, interval, runtime::MissedTickPolicy::Burst);
  // Opened before the first look, which is always taken: a change after it
  // is reported, and a tick without one costs a single read.
  utils::AddressWatch changes;
  bool looked = false;
  co_await ticker.tick();
  for (;;) {
    if (!co_await ticker.tick_unless(token)) {
      log::info(kLifecycleTarget, "IP monitoring loop shutdown signal received, exiting gracefully");
      break;
    }
    if (!changes.changed() && std::exchange(looked, true)) continue;
    std::string current;
    if (auto found = utils::get_lan_ip()) {
      current = std::move(*found);
    } else {
      log::debug(kLifecycleTarget, "Failed to detect LAN IP, using 127.0.0.1");
      current = std::string(kLoopbackAddress);
    }
    bool reapply = false;
    {
      auto last = co_await shared.last_lan_ip.lock();
      if (*last == current) continue;
      auto latest = co_await store_call(shared.store, &Store::get_latest_manifest);
      if (latest && *latest) {
        log::info(kLifecycleTarget, "LAN IP changed: {} -> {}, reprocessing manifest", debug_optional(*last),
                  current);
        reapply = true;
      }
      *last = current;
    }
    if (!reapply) continue;
    // The latest manifest is read again under the apply lock: one set
    // meanwhile is the one to render with the new address.
    auto apply = co_await shared.apply.lock();
    auto applied = co_await orchestrator->reapply_latest_locked();
    if (applied) {
      log::info(kLifecycleTarget, "Manifest reprocessed successfully with new IP");
    } else {
      log::warn(kLifecycleTarget, "Failed to reprocess manifest after IP change: {}", applied.error());
    }
  }
  log::info(kLifecycleTarget, "IP monitoring loop exited cleanly");
}

}  // namespace brindle::orchestrator
