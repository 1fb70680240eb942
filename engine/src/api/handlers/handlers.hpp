#pragma once
// The route handlers: each calls one engine operation of the shared
// Orchestrator and turns its outcome into an answer with its own statuses.
#include <memory>
#include <string_view>

#include "api/models.hpp"
#include "runtime/asio.hpp"

namespace brindle::orchestrator {
class Orchestrator;
}

namespace brindle::api {

using OrchestratorHandle = std::shared_ptr<const orchestrator::Orchestrator>;

namespace handlers::health {
runtime::Task<Response> livez(OrchestratorHandle o, Request request);
runtime::Task<Response> readyz(OrchestratorHandle o, Request request);
}  // namespace handlers::health

namespace handlers::orchestrator {
runtime::Task<Response> get_orchestrator_status(OrchestratorHandle o, Request request);
runtime::Task<Response> start_orchestrator(OrchestratorHandle o, Request request);
runtime::Task<Response> stop_orchestrator(OrchestratorHandle o, Request request);
runtime::Task<Response> restart_orchestrator(OrchestratorHandle o, Request request);
runtime::Task<Response> reset_database(OrchestratorHandle o, Request request);
runtime::Task<Response> reset_cache(OrchestratorHandle o, Request request);
runtime::Task<Response> reset_data(OrchestratorHandle o, Request request);
}  // namespace handlers::orchestrator

namespace handlers::manifest {
runtime::Task<Response> get_manifest(OrchestratorHandle o, Request request);
runtime::Task<Response> set_manifest(OrchestratorHandle o, Request request);
runtime::Task<Response> list_manifests(OrchestratorHandle o, Request request);
runtime::Task<Response> set_manifest_from_file(OrchestratorHandle o, Request request);
runtime::Task<Response> set_manifest_from_url(OrchestratorHandle o, Request request);
runtime::Task<Response> refresh_manifest(OrchestratorHandle o, Request request);
}  // namespace handlers::manifest

namespace handlers::service_overrides {
runtime::Task<Response> get_service_overrides(OrchestratorHandle o, Request request);
runtime::Task<Response> set_service_overrides(OrchestratorHandle o, Request request);
runtime::Task<Response> clear_service_overrides(OrchestratorHandle o, Request request);
}  // namespace handlers::service_overrides

namespace handlers::service_control {
// A restart's answer (200): "outcome" and a "message" with the name.
inline constexpr std::string_view kRestartRestarted = "restarted";
inline constexpr std::string_view kRestartJoined = "joined";
inline constexpr std::string_view kRestartRestartedText = "Service '{}' restarted";
inline constexpr std::string_view kRestartJoinedText = "Service '{}' restarted by the restart already under way";
runtime::Task<Response> list_services(OrchestratorHandle o, Request request);
runtime::Task<Response> get_service(OrchestratorHandle o, Request request);
runtime::Task<Response> start_service(OrchestratorHandle o, Request request);
runtime::Task<Response> stop_service(OrchestratorHandle o, Request request);
runtime::Task<Response> restart_service(OrchestratorHandle o, Request request);
runtime::Task<Response> check_service_health(OrchestratorHandle o, Request request);
runtime::Task<Response> list_service_logs(OrchestratorHandle o, Request request);
}  // namespace handlers::service_control

}  // namespace brindle::api
