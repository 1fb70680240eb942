#pragma once
// Whether the engine daemon's service is installed and whether something
// answers its health endpoint; the wait for that answer; and both together
// as the web view's status.
//
// Any server that answers the endpoint with a 2xx status counts as the
// daemon, whoever runs it (also this application's own embedded API).
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/asio.hpp"
#include "service_installer/operations.hpp"

namespace brindle::desktop::service_installer {

inline constexpr std::string_view kHealthUrl = "http://127.0.0.1:7333/api/orchestrator/status";
// One probe must connect and receive the answer's head within this: a peer
// that accepts and never answers must not hold the mode choice.
inline constexpr auto kProbeLimit = std::chrono::seconds(2);
inline constexpr int kHealthProbes = 20;
inline constexpr auto kProbePause = std::chrono::milliseconds(500);

inline constexpr std::string_view kStatusFailed = "Failed to check service status: ";
inline constexpr std::string_view kNeverHealthy = "Service failed to become healthy within 10 seconds";
inline constexpr std::string_view kHealthCheckEvent = "service:health_check";
inline constexpr std::string_view kHealthCheckMessage = "Waiting for service to become healthy";

// Sends one `service:` event to the web view (the shell's emit_service_event
// over its application handle); a failed send is the sink's own affair.
using ServiceEventSink = std::function<void(std::string_view event, std::string_view message)>;

// True when the manager knows the service, running or stopped.
runtime::Task<TextResult<bool>> is_service_installed(ManagerDetector detect = native_service_manager());

// One GET of kHealthUrl on a connection of its own; true for a 2xx status.
// Never fails: no answer within kProbeLimit is false.
runtime::Task<bool> is_daemon_healthy();

// Up to kHealthProbes probes, each after kProbePause; success at the first
// healthy one, kNeverHealthy after the last. With `events`, first sends
// kHealthCheckEvent.
runtime::Task<OperationResult> wait_for_daemon_healthy(std::optional<ServiceEventSink> events = std::nullopt);

// The answer of the web view's `check_service_status`.
struct ServiceStatus {
  bool installed = false;
  // Never true while `installed` is false.
  bool running = false;

  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// {"installed":true,"running":false}
std::string to_json(const ServiceStatus& status);

// is_service_installed, then the probe only when installed; the
// installation check's failure unchanged.
runtime::Task<TextResult<ServiceStatus>> check_service_status(ManagerDetector detect = native_service_manager());

}  // namespace brindle::desktop::service_installer
