/*
 * Turns reading, setting and clearing of the service overrides into HTTP answers. Each handler
 * leaves the work to the orchestrator and turns a failed result into a 500 whose message is a
 * fixed prefix plus the error's text; the two that change something answer success with an empty
 * 204.
 */
#include "api/extractors.hpp"
#include "api/handlers/handlers.hpp"
#include "orchestrator/orchestrator.hpp"

namespace brindle::api::handlers::service_overrides {

namespace {

constexpr std::string_view kNoOverrides = "No service overrides found";
constexpr std::string_view kGetFailed = "Failed to get service overrides: ";
constexpr std::string_view kSetFailed = "Failed to set service overrides: ";
constexpr std::string_view kClearFailed = "Failed to clear service overrides: ";

}  // namespace

runtime::Task<Response> get_service_overrides(OrchestratorHandle o, Request) {
  auto stored = o->get_service_overrides();
  if (!stored) co_return error_response(500, std::string(kGetFailed) + stored.error().to_string());
  // The outer result tells whether the read worked, the inner value whether anything is stored, so
  // absence becomes a 404 and not a 500.
  if (!*stored) co_return error_response(404, std::string(kNoOverrides));
  co_return json_text_response(200, (*stored)->to_json());
}

runtime::Task<Response> set_service_overrides(OrchestratorHandle o, Request request) {
  auto body = json_overrides(request);
  if (!body) co_return std::move(body).error();
  auto done = co_await o->set_service_overrides(std::move(body).value());
  if (!done) co_return error_response(500, std::string(kSetFailed) + done.error().to_string());
  co_return Response::empty(204);
}

runtime::Task<Response> clear_service_overrides(OrchestratorHandle o, Request) {
  auto done = co_await o->clear_service_overrides();
  if (!done) co_return error_response(500, std::string(kClearFailed) + done.error().to_string());
  co_return Response::empty(204);
}

}  // namespace brindle::api::handlers::service_overrides
