// The documented operations of the service list, lookup and control routes.
#include "api/openapi/operations.hpp"

namespace brindle::api::openapi {

using namespace component;

namespace {

constexpr std::string_view kNotFound = "Service not found";
constexpr std::string_view kConflict = "Service state conflict";

// Start, stop and restart differ only in their texts.
DocumentedOperation control(std::string operation_id, std::string summary, std::string name_description,
                            std::string done, std::string refused) {
  // Everything but the five texts is fixed here, so a status added to this list shows up in all
  // three operations, restart included.
  Operation op;
  op.operation_id = std::move(operation_id);
  op.summary = std::move(summary);
  op.parameters = {path_name(std::move(name_description))};
  // The success response must stay first: restart_service_operation replaces the front element.
  // The writer sorts by status, so the order has no other effect on the document.
  op.responses = {empty_response("204", std::move(done)), json_response("404", kNotFound, kErrorResponse),
                  json_response("409", kConflict, kErrorResponse), json_response("422", refused, kErrorResponse),
                  json_response("500", kInternalServerError, kErrorResponse)};
  // The four failures share one error schema, so one registration serves them all.
  return {std::move(op), {add_error_response}};
}

}  // namespace

DocumentedOperation list_services_operation() {
  Operation op;
  op.operation_id = "list_services";
  op.summary = "List all services with pagination support";
  // Both are optional and may be null, so a request without a query string is valid. No default or
  // upper limit is stated in the schema.
  op.parameters = {query_count("limit", "Number of items to return (limit)"),
                   query_count("offset", "Number of items to skip (offset)")};
  op.responses = {json_response("200", "List of services", kPaginatedServiceInstance),
                  json_response("500", kInternalServerError, kErrorResponse)};
  // The page refers to a component of its own, and the instance it is made of is listed beside it.
  // The error schema serves the 500.
  return {std::move(op), {add_service_instance, add_paginated_service_instance, add_error_response}};
}

DocumentedOperation get_service_operation() {
  Operation op;
  op.operation_id = "get_service";
  op.summary = "Get a specific service by name";
  op.parameters = {path_name("Service name")};
  // Uses the same instance component as the list, so a single lookup and the list share one
  // description of a service.
  op.responses = {json_response("200", "Service details", kServiceInstance),
                  json_response("404", kNotFound, kErrorResponse),
                  json_response("500", kInternalServerError, kErrorResponse)};
  return {std::move(op), {add_service_instance, add_error_response}};
}

// The last argument becomes the 422 text, which tells a refused start from the 409 for a state
// conflict and the 404 for an unknown name.
DocumentedOperation start_service_operation() {
  return control("start_service", "Start a service", "Service name to start", "Service started successfully",
                 "Service cannot be started");
}

DocumentedOperation stop_service_operation() {
  return control("stop_service", "Stop a service", "Service name to stop", "Service stopped successfully",
                 "Service cannot be stopped");
}

DocumentedOperation restart_service_operation() {
  // Kept in a variable, unlike start and stop, because its success answer has a body and the
  // shared result must be changed first.
  auto documented = control("restart_service", "Restart a service", "Service name to restart",
                            "Service restarted successfully", "Service cannot be restarted");
  // A restart says whether it restarted the service or joined the restart
  // already under way.
  documented.operation.responses.front() =
      json_response("200", "Service restarted, by this request or the one under way", kRestartAnswer);
  // The new 200 refers to a component that control() did not register. Without this line its $ref
  // could point at nothing.
  documented.registers.push_back(add_restart_answer);
  return documented;
}

DocumentedOperation check_service_health_operation() {
  Operation op;
  op.operation_id = "check_service_health";
  op.summary = "Check service health";
  op.parameters = {path_name("Service name to check")};
  // An unhealthy result can still be a 200, since the health component has an "unhealthy" variant.
  // The 422 is for a service that is not running or a check that failed.
  op.responses = {json_response("200", "Health check completed", kHealthInfo),
                  json_response("404", kNotFound, kErrorResponse),
                  json_response("422", "Service is not running or health check failed", kErrorResponse),
                  json_response("500", kInternalServerError, kErrorResponse)};
  return {std::move(op), {add_health_info, add_error_response}};
}

DocumentedOperation list_service_logs_operation() {
  Operation op;
  op.operation_id = "list_service_logs";
  op.summary = "List service logs";
  // The path parameter picks the service and the optional count limits the lines. There is no
  // offset here, unlike in the service list.
  op.parameters = {path_name("Service name"), query_count("lines", "Number of log lines to return")};
  op.responses = {json_response("200", "Service logs retrieved", kPaginatedLogEntry),
                  json_response("404", kNotFound, kErrorResponse),
                  json_response("500", kInternalServerError, kErrorResponse)};
  // The page, the log entry and the error are listed; the log source enum comes in through
  // add_log_entry.
  return {std::move(op), {add_log_entry, add_paginated_log_entry, add_error_response}};
}

}  // namespace brindle::api::openapi
