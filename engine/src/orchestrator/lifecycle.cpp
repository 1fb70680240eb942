// Start, stop and restart of the whole engine, and the resets of its state.
#include <algorithm>
#include <array>
#include <functional>
#include <span>
#include <system_error>

#include <fmt/ranges.h>

#include "orchestrator/shared.hpp"
#include "utils/log/log.hpp"
#include "utils/os/liveness.hpp"
#include "utils/os/private_files.hpp"

namespace brindle::orchestrator {
namespace {

using namespace std::chrono_literals;

// Applies to each loop on its own. stop_own_loops_locked joins the two in turn, so a stop can
// spend up to 10 s here before it reaches the reconciler.
constexpr auto kLoopJoinLimit = 5s;
constexpr std::string_view kStoppingLoops = "Stopping orchestrator loops - services keep running...";
constexpr std::string_view kLoopsStopped = "Orchestrator loops stopped";
constexpr auto kRefreshFallback = std::chrono::seconds(300);
constexpr auto kIpCheckFallback = std::chrono::seconds(5);

// What a reset of the data directory removes: the engine's own entries, not
// the directory (the no-home fallback "./data" may be a user's folder).
constexpr std::array<std::string_view, 5> kDataEntries = {"brindle.db", "brindle.db-wal", "brindle.db-shm",
                                                          "brindle.db-journal", "services"};
// Anything else found in the cache directory survives a reset.
constexpr std::array<std::string_view, 1> kCacheEntries = {"services"};

// The cast truncates toward zero, so 999 ms counts as 0 and turns a loop off, while 1500 ms counts
// as 1 and the loop runs at its full 1500 ms. Negative intervals give false too.
bool has_whole_second(std::chrono::nanoseconds interval) {
  return std::chrono::duration_cast<std::chrono::seconds>(interval).count() > 0;
}

// One row per background loop, so that start_locked treats both alike. `fallback` is used only
// when the configured interval gives no value; a valid 0 disables the loop instead. The string
// views may point into the config, so a row must not outlive it.
struct LoopSpec {
  LoopSlot* slot;
  DurationResult interval;
  std::chrono::nanoseconds fallback;
  std::string_view configured;
  std::string_view disabled_message;
  std::string_view enabled_message;  // "... (interval: {})"
  runtime::Task<void> (*body)(std::chrono::nanoseconds, runtime::CancelToken, std::shared_ptr<Orchestrator>);
};

// Expects the shutdown token to be cancelled already; otherwise the loop has no reason to end and
// the wait runs to its limit. The slot's lock is held throughout the join, so nobody can fill the
// slot meanwhile.
runtime::Task<void> join_loop(LoopSlot& slot, std::string_view stopped, std::string_view overran) {
  auto guard = co_await slot.task.lock();
  // A loop that was disabled, never started or already joined leaves an empty slot, which makes a
  // repeated stop harmless and silent.
  if (!guard->has_value()) co_return;
  auto handle = std::move(**guard);
  // Moving the handle out leaves the optional engaged. Without the reset, the next start_locked
  // would take the slot for occupied and spawn no loop.
  guard->reset();
  slot.present.store(false);
  auto joined = co_await std::move(handle).join_for(kLoopJoinLimit);
  // Only a timeout counts as an overrun; a join that fails in another way is logged as stopped.
  if (!joined && joined.error().timed_out()) {
    log::warn(kLifecycleTarget, "{}", overran);
  } else {
    log::info(kLifecycleTarget, "{}", stopped);
  }
}

// Removes `entries` below `dir` and keeps `dir` (created 0700 when missing).
Result<void> clear_directory(const std::filesystem::path& dir, std::span<const std::string_view> entries,
                             std::string_view remove_failed, std::string_view recreate_failed) {
  // remove_all takes files and whole trees alike, and a missing entry is no error. The first real
  // failure ends the loop and leaves the later entries in place, so the order of `entries` decides
  // what survives.
  for (auto name : entries) {
    std::error_code ec;
    std::filesystem::remove_all(dir / name, ec);
    if (ec) return unexpected(BrindleError::state(fmt::format("{}{}", remove_failed, error::IoError{ec, {}}.to_string())));
  }
  if (auto ec = utils::os::create_private_directories(dir)) {
    return unexpected(BrindleError::state(fmt::format("{}{}", recreate_failed, error::IoError{ec, {}}.to_string())));
  }
  return {};
}

// With "database" this reads "Cannot reset database while orchestrator is running".
BrindleError engine_running(std::string_view what) {
  return BrindleError::state(fmt::format("{}{} while orchestrator is running", kResetRefused, what));
}

// The services whose recorded process still lives. A reset must not take
// their markers or files from under them: they would run on unsupervised,
// and the next engine would start a second copy beside each.
runtime::Task<Result<std::vector<std::string>>> services_still_running(std::shared_ptr<reconciler::Reconciler> r) {
  auto markers = co_await r->store()->load_all_fresh();
  // Unreadable markers fail the check, and with it the reset, rather than pass for "nothing is
  // running".
  if (!markers) co_return unexpected(std::move(markers).error());
  // A group that outlives its leader counts: it is the service's copy; so
  // does what a daemonizing program left outside its group.
  auto find = [system = r->controller()->system(), shared = *markers] {
    std::vector<std::string> live;
    for (const auto& [name, marker] : *shared) {
      // A marker without a process has nothing that could still be alive.
      if (!marker.process) continue;
      const auto& followed = marker.process->followed;
      // The start time is matched along with the pid, because the system hands old pids to new
      // processes.
      const bool left_running = std::any_of(followed.begin(), followed.end(), [&system](const auto& f) {
        return system.identify(f.pid, f.started_at).identity == utils::os::Identity::Recorded;
      });
      if (left_running ||
          utils::os::runs(utils::os::check_instance(system, marker.process->pid, marker.process->started_at))) {
        live.push_back(name);
      }
    }
    // Sorted so that the refusal names the services in the same order every time.
    std::sort(live.begin(), live.end());
    return live;
  };
  co_return co_await runtime::run_blocking(find);
}

// The reset's refusals: a running engine, or services that still run.
runtime::Task<Result<void>> refuse_reset_unless_idle(Orchestrator self, std::string_view what) {
  if (co_await self.is_running()) co_return unexpected(engine_running(what));
  // An idle engine does not imply idle services: stop_loops ends the engine's loops and leaves
  // every service running. The callers hold the lifecycle lock, so no start can slip in between
  // these checks and the removal.
  auto live = co_await services_still_running(self.reconciler());
  if (!live) co_return unexpected(std::move(live).error());
  if (!live->empty()) {
    co_return unexpected(BrindleError::state(
        fmt::format("{}{} while services are running: {}", kResetRefused, what, fmt::join(*live, ", "))));
  }
  co_return Result<void>();
}

}  // namespace

// Every path of the initializer, failures included, ends in a value. A restore that failed or
// found no history therefore counts as done, and a later start does not try again.
runtime::Task<void> Orchestrator::restore_once() const {
  auto restore = [self = clone_for_task()]() -> runtime::Task<std::monostate> {
    // A manifest handed to the reconciler before the first start wins over the history.
    if (auto current = co_await self.shared_->reconciler->get_manifest()) {
      log::debug(kLifecycleTarget, "Active manifest already exists, skipping restoration");
      co_return std::monostate{};
    }
    auto latest = co_await store_call(self.shared_->store, &Store::get_latest_manifest);
    // A failed read is treated like an empty history, so that it cannot keep the engine from
    // starting.
    if (!latest || !*latest) {
      log::debug(kLifecycleTarget, "No manifest history found");
      co_return std::monostate{};
    }
    log::info(kLifecycleTarget, "Restoring manifest from history: version {}", (*latest)->version);
    // On a full disk the history cannot take it again; it is there already,
    // and the services it declares must be supervised all the same.
    const bool record = !co_await self.shared_->reconciler->unwritable();
    // apply_locked needs this lock. It is taken here while start holds the lifecycle lock, so code
    // that holds the apply lock must not wait for the lifecycle lock, or the two could block each
    // other.
    auto apply = co_await self.shared_->apply.lock();
    auto applied = co_await self.apply_locked(std::move(**latest), record);
    if (applied) {
      log::info(kLifecycleTarget, "Successfully restored manifest with {} services", applied->services.size());
    } else {
      log::warn(kLifecycleTarget, "Failed to restore manifest: {}", applied.error());
    }
    co_return std::monostate{};
  };
  co_await shared_->manifest_restored.get_or_init(std::move(restore));
}

runtime::Task<Result<void>> Orchestrator::start_locked() const {
  // The manifest is restored before the reconciler starts, so that its loop does not begin without
  // one. If the reconciler already runs, both steps are skipped, but loops that are missing are
  // still spawned below.
  if (!co_await shared_->reconciler->is_running()) {
    co_await restore_once();
    auto started = co_await shared_->reconciler->start();
    if (!started) co_return started;
  }

  runtime::CancelToken token;
  {
    auto live = co_await shared_->shutdown_token.write();
    // A token cancelled by an earlier stop would make new loops exit at once, so it is replaced. A
    // live one is kept, because loops still running from an earlier start listen to it.
    if (live->is_cancelled()) *live = runtime::CancelToken();
    token = *live;
  }

  const LoopSpec loops[] = {
      {&shared_->refresh_task, config_.manifest_refresh_interval_duration(), kRefreshFallback,
       config_.manifest_refresh_interval, "Manifest auto-refresh disabled (interval set to 0)",
       "Manifest auto-refresh enabled (interval: {})", &manifest_refresh_loop},
      {&shared_->ip_monitor_task, config_.ip_check_interval_duration(), kIpCheckFallback, config_.ip_check_interval,
       "IP change monitoring disabled (interval set to 0)", "IP change monitoring enabled (interval: {})",
       &ip_monitor_loop},
  };
  const auto ex = co_await runtime::asio::this_coro::executor;
  for (const auto& loop : loops) {
    auto slot = co_await loop.slot->task.lock();
    // An occupied slot means the loop was spawned before; a second start must not add another
    // beside it.
    if (slot->has_value()) continue;
    // A refresh interval that cannot be read gives 300 s, an address check 5 s.
    const std::chrono::nanoseconds interval = loop.interval ? *loop.interval : loop.fallback;
    if (!has_whole_second(interval)) {
      log::info(kLifecycleTarget, "{}", loop.disabled_message);
      continue;
    }
    // The loop outlives this call, so it owns its copy of the facade, which shares the state
    // behind it.
    auto copy = std::make_shared<Orchestrator>(clone_for_task());
    *slot = runtime::spawn(ex, loop.body(interval, token, std::move(copy)));
    // Kept in step with the slot: set and cleared under the slot's lock, here and in join_loop.
    loop.slot->present.store(true);
    log::info(kLifecycleTarget, "{}", fmt::format(fmt::runtime(loop.enabled_message), loop.configured));
  }
  co_return Result<void>();
}

runtime::Task<Result<void>> Orchestrator::start() const {
  auto lifecycle = co_await shared_->lifecycle.lock();
  // Awaited here rather than passed on, so that the lock is held until the start has finished.
  co_return co_await start_locked();
}

runtime::Task<void> Orchestrator::stop_own_loops_locked() const {
  {
    // One token serves both loops, so both begin to wind down before the first join. A read lock
    // is enough, since only start_locked replaces the token.
    auto token = co_await shared_->shutdown_token.read();
    token->cancel();
  }
  log::info(kLifecycleTarget, "Manifest refresh loop stop requested");
  co_await join_loop(shared_->refresh_task, "Manifest refresh loop stopped gracefully",
                     "Manifest refresh loop did not stop within timeout");
  log::info(kLifecycleTarget, "IP monitoring loop stop requested");
  co_await join_loop(shared_->ip_monitor_task, "IP monitoring loop stopped gracefully",
                     "IP monitoring loop did not stop within timeout");
}

runtime::Task<Result<void>> Orchestrator::stop_locked() const {
  log::info(kLifecycleTarget, "Stopping orchestrator - shutting down all services...");
  // The loops go first: once joined, they can no longer hand a refreshed or re-rendered manifest
  // to a reconciler that is shutting down.
  co_await stop_own_loops_locked();
  auto stopped = co_await shared_->reconciler->stop();
  // The engine's own loops are gone by now even if this fails; a second stop passes their empty
  // slots and tries the reconciler again.
  if (!stopped) co_return stopped;
  log::info(kLifecycleTarget, "Orchestrator stopped successfully");
  co_return Result<void>();
}

runtime::Task<Result<void>> Orchestrator::stop() const {
  auto lifecycle = co_await shared_->lifecycle.lock();
  co_return co_await stop_locked();
}

runtime::Task<void> Orchestrator::stop_loops() const {
  auto lifecycle = co_await shared_->lifecycle.lock();
  log::info(kLifecycleTarget, "{}", kStoppingLoops);
  co_await stop_own_loops_locked();
  // Ends only the reconciliation loop, where stop_locked calls the reconciler's stop and so takes
  // the services down as well.
  co_await shared_->reconciler->stop_loop();
  log::info(kLifecycleTarget, "{}", kLoopsStopped);
}

runtime::Task<Result<void>> Orchestrator::restart() const {
  // Held across both halves, so no other start, stop or reset gets in between. The _locked
  // variants are used because stop() and start() would wait for this same lock.
  auto lifecycle = co_await shared_->lifecycle.lock();
  auto stopped = co_await stop_locked();
  // After a failed stop nothing is started again; the caller gets the stop's error.
  if (!stopped) co_return stopped;
  co_return co_await start_locked();
}

runtime::Task<Result<void>> Orchestrator::reset_database() const {
  auto lifecycle = co_await shared_->lifecycle.lock();
  // Live services do not matter here, unlike in the other two resets: this one works on the store
  // alone and does not clear services/.
  if (co_await is_running()) co_return unexpected(engine_running("database"));
  co_return co_await store_call(shared_->store, &Store::reset);
}

runtime::Task<Result<void>> Orchestrator::reset_data() const {
  auto lifecycle = co_await shared_->lifecycle.lock();
  auto idle = co_await refuse_reset_unless_idle(clone_for_task(), "data");
  if (!idle) co_return idle;
  // The database is closed while its file goes, and opened afresh after:
  // writes must not land in a deleted file.
  std::function<Result<void>()> clear = [dir = config_.data_dir] {
    return clear_directory(dir, kDataEntries, "Failed to remove data directory: ",
                           "Failed to recreate data directory: ");
  };
  auto cleared = co_await store_call(shared_->store, &Store::while_closed, std::move(clear));
  // Whatever the removal left: the instance store must not answer from
  // markers that are gone, and the next start needs its directory.
  auto recreated = co_await shared_->reconciler->store()->recreate();
  // The removal's error takes precedence over that of recreate. If brindle.db-wal cannot be
  // removed, for example, brindle.db is already gone, clear_directory never reaches services, and
  // the caller sees the removal's message.
  if (!cleared) co_return cleared;
  co_return recreated;
}

runtime::Task<Result<void>> Orchestrator::reset_cache() const {
  auto lifecycle = co_await shared_->lifecycle.lock();
  auto idle = co_await refuse_reset_unless_idle(clone_for_task(), "cache");
  if (!idle) co_return idle;
  auto clear = [dir = config_.cache_dir] {
    return clear_directory(dir, kCacheEntries, "Failed to remove cache directory: ",
                           "Failed to recreate cache directory: ");
  };
  // The database does not live among the cache entries, so the store stays open and the removal
  // goes straight to the blocking pool.
  co_return co_await runtime::run_blocking(std::move(clear));
}

}  // namespace brindle::orchestrator
