/*
 * Connects the inspector to the running application. Adapters present the shell's log collector
 * and the application's counters as the interfaces the inspector reads, and a plug-in installs the
 * collector before display and starts the inspector at setup. The adapters and the inspector share
 * one heap object, because the inspector works through references to the adapters.
 */
#include "app/devtools_wiring.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/states.hpp"
#include "config/capability.hpp"
#include "devtools/devtools_server.hpp"
#include "runtime/runtime.hpp"
#include "shell/collector.hpp"
#include "shell/command_counters.hpp"
#include "shell/exit.hpp"
#include "shell/glib_log.hpp"
#include "shell/instance_directory.hpp"

namespace brindle::desktop::app {
namespace {

using shell::AppHandle;
using shell::LogCollector;
using shell::LogRecord;

// The fields are filled by position, so their order must match CollectedRecord's; the last one is
// left empty.
devtools::CollectedRecord collected(const LogRecord& record) {
  return {record.seq, record.time, record.level, record.target, record.message, record.fields, {}};
}

// Ties the collector's subscription to an object the inspector owns: it is held until the
// inspector drops this.
class CollectorSubscription final : public devtools::LogSubscription {
 public:
  explicit CollectorSubscription(LogCollector::Subscription subscription) : subscription_(std::move(subscription)) {}

 private:
  LogCollector::Subscription subscription_;
};

// Shares ownership of the collector, so the collector lives at least as long as this source.
class CollectorLogSource final : public devtools::LogSource {
 public:
  explicit CollectorLogSource(std::shared_ptr<LogCollector> collector) : collector_(std::move(collector)) {}

  log::Level level() const override { return collector_->level(); }

  std::vector<devtools::CollectedRecord> backlog() const override {
    std::vector<devtools::CollectedRecord> records;
    for (const auto& record : collector_->backlog()) records.push_back(collected(record));
    return records;
  }

  std::unique_ptr<devtools::LogSubscription> subscribe(devtools::RecordConsumer consumer) override {
    // The consumer moves into the callback and gets a converted copy of each record, never the
    // collector's own.
    auto subscription = collector_->subscribe(
        [consumer = std::move(consumer)](const LogRecord& record) { consumer(collected(record)); });
    return std::make_unique<CollectorSubscription>(std::move(subscription));
  }

  std::uint64_t records_total() const override { return collector_->records_total(); }

 private:
  std::shared_ptr<LogCollector> collector_;
};

// Gathers the figures afresh on each request; the service mode alone may be an earlier value.
class ApplicationMetricsSource final : public devtools::MetricsSource {
 public:
  explicit ApplicationMetricsSource(AppHandle app) : app_(std::move(app)) {}

  devtools::ApplicationMetrics application_metrics() const override {
    devtools::ApplicationMetrics metrics;
    metrics.runtime_workers = static_cast<std::uint32_t>(app_.runtime().worker_threads());
    metrics.service_mode = std::string(service_mode::service_mode_name(service_mode()));
    auto counts = shell::command_counts();
    metrics.command_calls_total = counts.calls_total;
    metrics.command_refusals_total = counts.refusals_total;
    // The totals are read before the per-command counts are moved out of `counts`.
    metrics.command_calls = std::move(counts.calls);
    return metrics;
  }

 private:
  // The state is registered by the setup step, after this plug-in; a task
  // may hold its lock across an await, so a held lock answers the mode last
  // seen.
  service_mode::ServiceMode service_mode() const {
    if (auto* state = app_.states().try_state<ServiceModeState>()) {
      // try_lock returns at once, so a metrics request never waits on a task that holds the mode.
      // The first dereference opens the optional guard, the second reaches the mode.
      if (auto guard = state->value->try_lock()) last_mode_ = **guard;
    }
    return last_mode_.load();
  }

  AppHandle app_;
  // Embedded is the answer until a first read succeeds. It is mutable because the metrics call is
  // const, and atomic so that overlapping calls may store and load it.
  mutable std::atomic<service_mode::ServiceMode> last_mode_{service_mode::ServiceMode::Embedded};
};

// The inspector comes last so that deleting the struct destroys it before the two sources it
// refers to.
struct RunningInspector {
  CollectorLogSource logs;
  ApplicationMetricsSource metrics;
  std::unique_ptr<devtools::Inspector> inspector;
};

}  // namespace

void start_application_inspector(const AppHandle& app) {
  auto collector = shell::install_collector();
  // Lives until exit_process, which stops it: the application context and
  // the capability it reads live as long.
  auto* running = new RunningInspector{CollectorLogSource(collector), ApplicationMetricsSource(app), nullptr};
  auto started = devtools::start_inspector({running->logs, running->metrics, app.context().config,
                                            config::resolved_capability(), shell::instance_directory(app.context().identifier)});
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    // No exit callback has been registered yet, so nothing else holds this pointer.
    delete running;
    return;
  }
  running->inspector = std::move(*started);
  // Only the inspector is destroyed at exit; the struct stays allocated, so the sources remain
  // valid while the inspector stops.
  shell::at_process_exit([running] { running->inspector.reset(); });
}

shell::Plugin devtools_plugin() {
  shell::Plugin plugin;
  plugin.name = "devtools";
  plugin.before_display = [](const shell::ShellContext&) -> shell::ShellResult<void> {
    // The collector is in place before GLib's log is routed to it, and both happen ahead of setup.
    shell::install_collector();
    shell::route_glib_log_to_collector();
    return {};
  };
  // In every build, release included.
  plugin.setup = [](const AppHandle& app) -> shell::ShellResult<void> {
    // Setup succeeds even when the inspector cannot start: the failure is printed and the
    // application carries on without it.
    start_application_inspector(app);
    return {};
  };
  return plugin;
}

}  // namespace brindle::desktop::app
