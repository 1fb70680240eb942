/*
 * Answers whether the service is installed and whether its health address responds, and builds the
 * wait and the combined status from these two. Manager calls and HTTP requests block, so both run
 * on the blocking pool while the coroutines wait. A health probe yields a plain bool, whereas a
 * failed installation check stays an error with its text.
 */
#include "service_installer/probes.hpp"

#include <fmt/format.h>

#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "utils/net/http_transfer.hpp"

namespace brindle::desktop::service_installer {
namespace {

// Ends the transfer at the head of a 2xx answer: the body is never read.
class HeadOnly final : public utils::BodySink {
 public:
  bool healthy = false;
  Result<void> begin(const utils::HttpHead&) override {
    healthy = true;
    // Returning an error is how the sink stops the transfer. A healthy probe therefore ends in a
    // failure too, which is why is_daemon_healthy drops the result and reads the flag.
    return unexpected(BrindleError::network("the head is all a probe reads"));
  }
  Result<void> write(std::string_view) override { return {}; }
};

}  // namespace

runtime::Task<TextResult<bool>> is_service_installed(ManagerDetector detect) {
  auto call = [detect = std::move(detect)]() -> TextResult<bool> {
    auto service = user_service(detect);
    if (!service) return error::unexpected(std::move(service).error());
    auto state = service->manager->status(service->label);
    if (!state) return error::unexpected(std::string(kStatusFailed) + std::move(state).error());
    // A stopped service counts as installed.
    return state->kind != ServiceState::Kind::NotInstalled;
  };
  co_return co_await runtime::run_blocking(std::move(call));
}

runtime::Task<bool> is_daemon_healthy() {
  auto probe = [] {
    HeadOnly sink;
    // Only the head counts; every failure (nothing listening, no answer in
    // time, a status outside 2xx) leaves it unhealthy. Never through a
    // proxy: the daemon is on this machine.
    (void)utils::http_get(kHealthUrl, kProbeLimit, sink, nullptr, utils::ProxyUse::None);
    return sink.healthy;
  };
  co_return co_await runtime::run_blocking(std::move(probe));
}

runtime::Task<OperationResult> wait_for_daemon_healthy(std::optional<ServiceEventSink> events) {
  // Both the optional and the function inside it may be empty.
  if (events && *events) (*events)(kHealthCheckEvent, kHealthCheckMessage);
  for (int probe = 0; probe < kHealthProbes; ++probe) {
    // The pause comes first, giving a service just started time to listen. Twenty pauses of 500 ms
    // make 10 seconds; the time the probes themselves take comes on top.
    co_await runtime::sleep_for(kProbePause);
    const bool healthy = co_await is_daemon_healthy();
    if (healthy) co_return OperationResult{};
  }
  co_return error::unexpected(std::string(kNeverHealthy));
}

std::string to_json(const ServiceStatus& status) {
  // Doubled braces are fmt's escape for a literal brace, and bools print as true or false, which
  // is valid JSON.
  return fmt::format("{{\"installed\":{},\"running\":{}}}", status.installed, status.running);
}

runtime::Task<TextResult<ServiceStatus>> check_service_status(ManagerDetector detect) {
  auto installed = co_await is_service_installed(std::move(detect));
  if (!installed) co_return error::unexpected(std::move(installed).error());
  ServiceStatus status;
  status.installed = *installed;
  // Without an installed service no probe is made and `running` stays false, even if some other
  // server would answer at the address.
  if (status.installed) {
    const bool healthy = co_await is_daemon_healthy();
    status.running = healthy;
  }
  co_return status;
}

}  // namespace brindle::desktop::service_installer
