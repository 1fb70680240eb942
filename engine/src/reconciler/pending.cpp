// Temporary bodies while the operations are written.
#include "reconciler/reconciler_state.hpp"

namespace brindle::reconciler {
namespace {
// The one error behind each body here that returns a Result, so a caller sees a failure and not an
// empty success.
BrindleError pending() { return BrindleError::state("not yet available"); }
}  // namespace

runtime::Task<Result<void>> Reconciler::start() const { co_return unexpected(pending()); }
runtime::Task<Result<void>> Reconciler::stop() const { co_return unexpected(pending()); }
runtime::Task<Result<void>> Reconciler::stop_all_services() const { co_return unexpected(pending()); }
// No error fits in a plain bool; get_status turns this false into Stopped.
runtime::Task<bool> Reconciler::is_running() const { co_return false; }
runtime::Task<Result<std::vector<ReconcileResult>>> Reconciler::reconcile() const { co_return unexpected(pending()); }
// Only the name is filled in, so the result can be matched to its service; the other fields keep
// their defaults, and the manifest entry and the instance are ignored.
runtime::Task<ReconcileResult> Reconciler::reconcile_service(std::string name, manifest::Service,
                                                            std::optional<ServiceInstance>) const {
  ReconcileResult r;
  r.service_name = name;
  co_return r;
}
// Nothing is the answer whatever the service and its instance are, so a caller that acts on it
// leaves the service as it is.
runtime::Task<ReconcileAction> Reconciler::determine_action(manifest::Service, std::optional<ServiceInstance>) const {
  co_return ReconcileAction::Nothing;
}
// A caller can't tell this from an unknown name: stop_task, for one, answers it with
// service_not_found.
runtime::Task<std::optional<ServiceInstance>> Reconciler::get_service(std::string) const { co_return std::nullopt; }
runtime::Task<std::vector<ServiceInstance>> Reconciler::list_services() const { co_return std::vector<ServiceInstance>{}; }
// An error rather than an empty list, which would read as a service that has printed nothing.
runtime::Task<Result<std::vector<LogEntry>>> Reconciler::list_service_logs(std::string,
                                                                           std::optional<std::size_t>) const {
  co_return unexpected(pending());
}
runtime::Task<Result<HealthInfo>> Reconciler::check_health_service(std::string) const { co_return unexpected(pending()); }
runtime::Task<ReconcilerStatus> Reconciler::get_status() const { co_return ReconcilerStatus{}; }
runtime::Task<Result<void>> Reconciler::start_service(std::string) const { co_return unexpected(pending()); }
runtime::Task<Result<void>> Reconciler::stop_service(std::string) const { co_return unexpected(pending()); }
// The error stands for the stop half; the nullopt says that no start was tried, as in restart_task
// when its stop fails.
runtime::Task<ServiceRestartOutcome> Reconciler::restart_service(std::string, std::chrono::nanoseconds) const {
  co_return ServiceRestartOutcome{unexpected(pending()), std::nullopt};
}

}  // namespace brindle::reconciler
