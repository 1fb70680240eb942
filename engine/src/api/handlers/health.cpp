#include <fmt/format.h>

#include "api/handlers/handlers.hpp"
#include "orchestrator/orchestrator.hpp"
#include "reconciler/reconciler.hpp"
#include "utils/text/time.hpp"

namespace brindle::api::handlers::health {

namespace {

constexpr std::string_view kOk = "ok\n";
constexpr std::string_view kNotAlive = "not alive\n";
constexpr std::string_view kNotRunning = "orchestrator not running\n";
constexpr std::string_view kNoReconciliation = "no successful reconciliation in {}s\n";
constexpr std::chrono::seconds kReadinessThreshold{120};
// The reason as the status gives it (a full disk's).
constexpr std::string_view kUnwritable = "{}\n";

}  // namespace

runtime::Task<Response> livez(OrchestratorHandle o, Request) {
  const bool running = co_await o->is_running();
  co_return running ? text_response(200, std::string(kOk)) : text_response(503, std::string(kNotAlive));
}

runtime::Task<Response> readyz(OrchestratorHandle o, Request) {
  const bool running = co_await o->is_running();
  if (!running) co_return text_response(503, std::string(kNotRunning));
  if (auto unwritable = co_await o->reconciler()->unwritable()) {
    co_return text_response(503, fmt::format(fmt::runtime(kUnwritable), *unwritable));
  }
  auto status = co_await o->get_status();
  if (!status || !status->reconciler.last_reconciliation_at) co_return text_response(200, std::string(kOk));
  const auto elapsed = utils::now_utc() - *status->reconciler.last_reconciliation_at;
  // A moment in the future (the clock was set back) counts as the longest
  // possible wait.
  if (elapsed < decltype(elapsed)::zero()) {
    co_return text_response(503, fmt::format(fmt::runtime(kNoReconciliation), UINT64_MAX));
  }
  if (elapsed > kReadinessThreshold) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    co_return text_response(503, fmt::format(fmt::runtime(kNoReconciliation), seconds));
  }
  co_return text_response(200, std::string(kOk));
}

}  // namespace brindle::api::handlers::health
