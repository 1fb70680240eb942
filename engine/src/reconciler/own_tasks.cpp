/*
 * Keeps the handles of running tasks so that a shutdown can join them, with one mutex over both
 * collections. Operations may overlap in a list, while probes have one slot per name. A shutdown
 * cancels the token first, then aborts the probes, then awaits wait_all, which takes the handles
 * out.
 */
#include "reconciler/own_tasks.hpp"

#include <algorithm>
#include <utility>

namespace brindle::reconciler {

bool OwnTasks::start(const runtime::Executor& ex, runtime::Task<void> task,
                     const std::optional<runtime::CancelToken>& until) {
  std::lock_guard guard(mutex_);
  if (until && until->is_cancelled()) return false;
  std::erase_if(operations_, [](const runtime::TaskHandle<void>& t) { return t.is_finished(); });
  operations_.push_back(runtime::spawn(ex, std::move(task)));
  return true;
}

bool OwnTasks::start_probe(const std::string& name, const runtime::Executor& ex, runtime::Task<void> task,
                           const runtime::CancelToken& until) {
  std::lock_guard guard(mutex_);
  if (until.is_cancelled()) return false;
  // A name's first probe finds a new handle here, which has to count as finished for the probe to
  // start.
  auto& slot = probes_[name];
  if (!slot.is_finished()) return false;
  slot = runtime::spawn_on_strand(ex, std::move(task));
  return true;
}

void OwnTasks::abort_probes() {
  std::lock_guard guard(mutex_);
  for (const auto& [name, probe] : probes_) probe.abort();
}

runtime::Task<void> OwnTasks::wait_all() {
  // A task may start another (an action its probe): wait until none is left.
  for (;;) {
    std::vector<runtime::TaskHandle<void>> running;
    {
      std::lock_guard guard(mutex_);
      running = std::exchange(operations_, {});
      for (auto& [name, probe] : probes_) {
        if (!probe.is_finished()) running.push_back(std::move(probe));
      }
      probes_.clear();
    }
    if (running.empty()) co_return;
    // Joined with the mutex released, since a task that calls start before it ends needs that
    // mutex.
    for (auto& task : running) (void)co_await std::move(task).join();
  }
}

}  // namespace brindle::reconciler
