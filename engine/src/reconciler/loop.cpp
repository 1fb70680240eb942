// The reconciliation loop: its start and stop, the heartbeat test and the
// stop of every service at shutdown.
#include <utility>

#include "reconciler/reconciler_state.hpp"
#include "runtime/bounded.hpp"
#include "runtime/ticker.hpp"
#include "runtime/timeout.hpp"
#include "utils/log/log.hpp"
#include "utils/os/memory.hpp"
#include "utils/text/time.hpp"

namespace brindle::reconciler {
namespace {

using namespace std::chrono_literals;
using runtime::Task;

constexpr std::string_view kAlreadyRunning = "Reconciler is already running";
constexpr std::string_view kUnknownError = "unknown error";
constexpr auto kFallbackInterval = 5s;

// Twice the interval, without overflowing for absurd intervals.
std::chrono::nanoseconds cycle_limit(std::chrono::nanoseconds interval) {
  if (interval > std::chrono::nanoseconds::max() / 2) return std::chrono::nanoseconds::max() / 2;
  return interval * 2;
}

void log_cycle_outcome(const std::vector<ReconcileResult>& results) {
  std::size_t failures = 0;
  for (const auto& r : results) failures += r.success ? 0 : 1;
  if (failures == 0) {
    log::debug(kReconcilerTarget, "Reconciliation completed successfully with {} actions", results.size());
    return;
  }
  log::warn(kReconcilerTarget, "Reconciliation completed with {} failures out of {} actions", failures, results.size());
  for (const auto& r : results) {
    if (r.success) continue;
    log::error(kReconcilerTarget, "Service '{}' {} failed: {}", r.service_name, r.action,
               r.error ? std::string_view(*r.error) : kUnknownError);
  }
}

// One tick's cycle under its time limit. The token races it: a stop ends
// the cycle where it is (starts past their spawn finish on their own).
Task<bool> run_cycle(Reconciler self, std::chrono::nanoseconds limit, runtime::CancelToken token) {
  auto cycle = runtime::with_timeout_unless(token, limit, self.reconcile());
  auto outcome = co_await std::move(cycle);
  if (!outcome) co_return false;
  auto& timed = *outcome;
  if (!timed) {
    if (timed.error().timed_out()) {
      log::error(kReconcilerTarget,
                 "CRITICAL: Entire reconciliation cycle TIMED OUT after {}s - possible system deadlock!",
                 std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    } else {
      log::error(kReconcilerTarget, "Reconciliation cycle failed: {}", timed.error().to_string());
    }
  } else if (!*timed) {
    log::error(kReconcilerTarget, "Reconciliation cycle failed: {}", timed->error().to_string());
  } else {
    log_cycle_outcome(**timed);
  }
  co_return true;
}

// Cycles at the times failed services' restarts fall due before the next
// tick, so that no wait exceeds its back-off by up to an interval. False
// once the loop is stopped.
Task<bool> run_due_restarts(Reconciler self, std::shared_ptr<Reconciler::State> state, Timestamp next_tick,
                            std::chrono::nanoseconds interval, runtime::CancelToken token) {
  for (;;) {
    const Timestamp due = state->restart_due.exchange(Timestamp::max());
    if (due >= next_tick) co_return true;  // the next tick's cycle decides
    const auto wait = std::max(due - utils::now_utc(), std::chrono::nanoseconds{0});
    // Only the limit's passing is the due time; the token's wait ending is the stop.
    auto slept = co_await runtime::with_timeout_unless(token, wait, token.wait());
    if (!slept || *slept) co_return false;
    log::debug(kReconcilerTarget, "Starting reconciliation cycle for a restart that is due");
    state->heartbeat.store(utils::now_utc());
    if (!co_await run_cycle(self, cycle_limit(interval), token)) co_return false;
  }
}

// The loop's mark goes with its frame, however it ends (a stop, a cycle that
// failed, the runtime destroying it).
struct LiveMark {
  std::shared_ptr<Reconciler::State> state;
  std::uint64_t number;
  ~LiveMark() { state->live_loop.compare_exchange_strong(number, 0); }
};

Task<void> run_loop(Reconciler self, std::chrono::nanoseconds interval, runtime::CancelToken token,
                    std::shared_ptr<Reconciler::State> state, std::uint64_t number) {
  LiveMark mark{state, number};
  auto ex = co_await runtime::asio::this_coro::executor;
  runtime::Ticker ticker(ex, interval, runtime::MissedTickPolicy::Skip);
  log::info(kReconcilerTarget, "Reconciliation loop started with interval: {}", self.config().reconcile_interval);
  for (;;) {
    auto tick = ticker.tick_unless(token);
    if (!co_await std::move(tick)) break;
    log::debug(kReconcilerTarget, "Starting reconciliation cycle");
    const Timestamp now = utils::now_utc();
    state->heartbeat.store(now);
    const bool completed = co_await run_cycle(self, cycle_limit(interval), token);
    if (!completed) break;
    if (!co_await run_due_restarts(self, state, now + interval, interval, token)) break;
    // A cycle copies the services it runs; over a large manifest these
    // copies land in a new thread's arena each time.
    utils::os::release_free_memory();
  }
  log::info(kReconcilerTarget, "Reconciliation loop cancelled");
}

// A task of its own, as every stop: a caller of the loop's stop that gives
// up waiting leaves no service between its SIGTERM and its SIGKILL.
Task<bool> stop_one(Reconciler self, std::shared_ptr<Reconciler::State> state, std::pair<std::string, ServiceInstance> item,
                    std::chrono::nanoseconds timeout) {
  auto guard = co_await state->service_locks.lock(item.second.service.name);
  auto stopping = self.controller()->stop(item.second.service, timeout);
  auto stopped = co_await run_own_task(state, std::nullopt, std::move(stopping), std::move(guard));
  if (stopped && *stopped) {
    log::info(kReconcilerTarget, "Successfully stopped service: {}", item.first);
  } else {
    log::error(kReconcilerTarget, "Failed to stop service {}: {}", item.first,
               stopped ? stopped->error().to_string() : std::string(kOwnTaskLost));
  }
  co_return stopped && *stopped;
}

}  // namespace

Task<Result<void>> Reconciler::start() const {
  auto handle = co_await state_->loop_handle.lock();
  if (*handle) co_return unexpected(BrindleError::state(std::string(kAlreadyRunning)));
  log::info(kReconcilerTarget, "Starting reconciliation loop");
  {
    auto stopped = co_await state_->intentionally_stopped.write();
    stopped->clear();
  }
  runtime::CancelToken token;
  {
    auto cell = co_await state_->cancel_token.write();
    *cell = token;
  }
  auto interval = state_->config.reconcile_interval_duration();
  if (!interval) {
    co_return unexpected(
        BrindleError::configuration(fmt::format("Invalid reconcile interval: {}", interval.error().to_string())));
  }
  auto ex = co_await runtime::asio::this_coro::executor;
  const std::uint64_t number = ++state_->loops_started;
  state_->live_loop.store(number);
  *handle = runtime::spawn(ex, run_loop(*this, *interval, token, state_, number));
  co_return Result<void>{};
}

Task<void> Reconciler::stop_loop() const {
  log::info(kReconcilerTarget, "Stopping reconciliation loop");
  {
    auto token = co_await state_->cancel_token.read();
    token->cancel();
  }
  state_->own_tasks.abort_probes();
  auto handle = co_await state_->loop_handle.lock();
  std::optional<runtime::TaskHandle<void>> task = std::exchange(*handle, std::nullopt);
  state_->live_loop.store(0);
  if (task) {
    auto joined = co_await std::move(*task).join_for(kLoopJoinLimit);
    if (!joined) {
      if (joined.error().timed_out()) {
        log::warn(kReconcilerTarget, "Reconciliation task did not finish within timeout");
      } else {
        log::error(kReconcilerTarget, "Reconciliation task panicked: {}", joined.error().to_string());
      }
    }
  }
  log::info(kReconcilerTarget, "Reconciliation loop stopped");
  // Actions, manual stops and restarts that outlived their waiters finish
  // first (probes end at the token): the markers are read after them.
  co_await state_->own_tasks.wait_all();
  // A start past its spawn must have saved its marker before the markers
  // are read for the final stop; a download would otherwise hold the
  // process's exit for its whole transfer timeout.
  co_await state_->controller->wait_for_starts();
  co_await state_->controller->cancel_downloads();
}

Task<Result<void>> Reconciler::stop() const {
  co_await stop_loop();
  auto stopped = co_await stop_all_services();
  co_return stopped;
}

Task<Result<void>> Reconciler::stop_all_services() const {
  log::info(kReconcilerTarget, "Stopping all services");
  const auto timeout = forced_timeout_or_default(state_->config);
  auto found = co_await state_->discovery->discover_all();
  if (!found) co_return unexpected(std::move(found).error());
  if (found->empty()) {
    log::info(kReconcilerTarget, "No services to stop");
    co_return Result<void>{};
  }
  const std::size_t count = found->size();
  log::info(kReconcilerTarget, "Stopping {} services in parallel", count);
  std::vector<std::pair<std::string, ServiceInstance>> items(std::make_move_iterator(found->begin()),
                                                             std::make_move_iterator(found->end()));
  // A declared service stops with its own shutdown timeout, not the
  // default of the record rebuilt from its marker.
  const auto declared = published_manifest(*state_);
  if (*declared) {
    for (auto& [name, instance] : items) {
      if (auto it = (*declared)->services.find(name); it != (*declared)->services.end()) instance.service = it->second;
    }
  }
  auto stop = [self = *this, state = state_, timeout](std::pair<std::string, ServiceInstance> item) {
    return stop_one(self, state, std::move(item), timeout);
  };
  auto outcomes = co_await runtime::bounded_for_each(std::move(items), kStopAllConcurrency, stop);
  (void)outcomes;
  log::info(kReconcilerTarget, "All {} services stopped", count);
  co_return Result<void>{};
}

Task<bool> Reconciler::is_running() const {
  if (state_->live_loop.load() == 0) co_return false;
  std::optional<Timestamp> heartbeat;
  if (const auto beat = state_->heartbeat.load(); beat != State::kNoHeartbeat) heartbeat = beat;
  if (!heartbeat) {
    log::debug(kReconcilerTarget, "No heartbeat yet, assuming reconciliation loop is starting up");
    co_return true;
  }
  const auto period = state_->config.reconcile_interval_duration().value_or(kFallbackInterval);
  const auto limit = period > std::chrono::nanoseconds::max() / 3 ? std::chrono::nanoseconds::max() : period * 3;
  const Timestamp now = utils::now_utc();
  // A heartbeat in the future (the clock was set back) is older than any limit.
  const bool hung = *heartbeat > now || now - *heartbeat > limit;
  if (hung) {
    log::warn(kReconcilerTarget, "Reconciliation loop appears HUNG (last heartbeat {} seconds ago, max allowed {}s)",
              std::chrono::duration_cast<std::chrono::seconds>(now - *heartbeat).count(),
              std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    co_return false;
  }
  co_return true;
}

}  // namespace brindle::reconciler
