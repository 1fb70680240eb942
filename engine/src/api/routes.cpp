#include "api/routes.hpp"

#include "api/openapi/doc_routes.hpp"

namespace brindle::api {

namespace http = utils::http_server;

namespace {

using HandlerFn = runtime::Task<Response> (*)(OrchestratorHandle, Request);

http::Handler with_state(const OrchestratorHandle& o, HandlerFn fn) {
  return [o, fn](Request&& request) { return fn(o, std::move(request)); };
}

}  // namespace

http::Router create_router(OrchestratorHandle o) {
  namespace h = handlers;
  http::Router r;
  r.route("GET", "/livez", with_state(o, h::health::livez));
  r.route("GET", "/readyz", with_state(o, h::health::readyz));
  r.route("GET", std::string(openapi::kDocsPath), openapi::reference_page_handler());
  r.route("GET", std::string(openapi::kOpenApiPath), openapi::openapi_document_handler());
  r.route("GET", "/api/manifest", with_state(o, h::manifest::get_manifest));
  r.route("POST", "/api/manifest", with_state(o, h::manifest::set_manifest));
  r.route("GET", "/api/manifest/history", with_state(o, h::manifest::list_manifests));
  r.route("POST", "/api/manifest/file", with_state(o, h::manifest::set_manifest_from_file));
  r.route("POST", "/api/manifest/url", with_state(o, h::manifest::set_manifest_from_url));
  r.route("POST", "/api/manifest/refresh", with_state(o, h::manifest::refresh_manifest));
  r.route("GET", "/api/services/overrides", with_state(o, h::service_overrides::get_service_overrides));
  r.route("POST", "/api/services/overrides", with_state(o, h::service_overrides::set_service_overrides));
  r.route("DELETE", "/api/services/overrides", with_state(o, h::service_overrides::clear_service_overrides));
  r.route("GET", "/api/services", with_state(o, h::service_control::list_services));
  r.route("GET", "/api/services/:name", with_state(o, h::service_control::get_service));
  r.route("POST", "/api/services/:name/start", with_state(o, h::service_control::start_service));
  r.route("POST", "/api/services/:name/stop", with_state(o, h::service_control::stop_service));
  r.route("POST", "/api/services/:name/restart", with_state(o, h::service_control::restart_service));
  r.route("POST", "/api/services/:name/healthcheck", with_state(o, h::service_control::check_service_health));
  r.route("GET", "/api/services/:name/logs", with_state(o, h::service_control::list_service_logs));
  r.route("GET", "/api/orchestrator/status", with_state(o, h::orchestrator::get_orchestrator_status));
  r.route("POST", "/api/orchestrator/start", with_state(o, h::orchestrator::start_orchestrator));
  r.route("POST", "/api/orchestrator/stop", with_state(o, h::orchestrator::stop_orchestrator));
  r.route("POST", "/api/orchestrator/restart", with_state(o, h::orchestrator::restart_orchestrator));
  r.route("POST", "/api/orchestrator/reset_database", with_state(o, h::orchestrator::reset_database));
  r.route("POST", "/api/orchestrator/reset_cache", with_state(o, h::orchestrator::reset_cache));
  r.route("POST", "/api/orchestrator/reset_data", with_state(o, h::orchestrator::reset_data));
  return r;
}

}  // namespace brindle::api
