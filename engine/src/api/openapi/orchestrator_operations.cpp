// The documented operations of the engine status, control and reset routes.
#include "api/openapi/operations.hpp"

namespace brindle::api::openapi {

using namespace component;

namespace {

// Start, stop and restart of the engine differ only in their texts.
DocumentedOperation engine_control(std::string operation_id, std::string summary, std::string done,
                                   std::string failed) {
  Operation op;
  op.operation_id = std::move(operation_id);
  op.summary = std::move(summary);
  // `failed` goes in as a view and json_response copies the text, so the response does not depend
  // on the parameter's lifetime. `done` is moved, as nothing reads it afterwards.
  op.responses = {empty_response("204", std::move(done)), json_response("500", failed, kErrorResponse)};
  // The 204 has no body and so refers to no component; the error schema is the one thing to
  // register.
  return {std::move(op), {add_error_response}};
}

// So do the three resets, which refuse while the engine runs (and the data
// and cache resets while a service does).
DocumentedOperation reset(std::string operation_id, std::string summary, std::string done, std::string failed) {
  Operation op;
  op.operation_id = std::move(operation_id);
  op.summary = std::move(summary);
  // The 409 says that the reset was refused because something still runs, the 500 that the reset
  // itself failed. Both bodies have the same error schema, so a client tells them apart by status.
  op.responses = {empty_response("204", std::move(done)),
                  json_response("409", "Cannot reset while the orchestrator or a service is running", kErrorResponse),
                  json_response("500", failed, kErrorResponse)};
  return {std::move(op), {add_error_response, add_error_response}};
}

}  // namespace

DocumentedOperation get_orchestrator_status_operation() {
  Operation op;
  op.operation_id = "get_orchestrator_status";
  op.summary = "Get orchestrator status";
  op.responses = {json_response("200", "Orchestrator status retrieved successfully", kOrchestratorStatus),
                  json_response("500", kInternalServerError, kErrorResponse)};
  // The adder for the status also registers the host, reconciler and enum schemas nested in it, so
  // just the top-level component is listed here.
  return {std::move(op), {add_orchestrator_status, add_error_response}};
}

// Start, stop and restart document no conflict response: the outcomes are 204 or 500.
DocumentedOperation start_orchestrator_operation() {
  return engine_control("start_orchestrator", "Start the orchestrator reconciliation loop",
                        "Orchestrator started successfully", "Failed to start orchestrator");
}

DocumentedOperation stop_orchestrator_operation() {
  return engine_control("stop_orchestrator", "Stop the orchestrator reconciliation loop",
                        "Orchestrator stopped successfully", "Failed to stop orchestrator");
}

// One 204 covers both halves of the restart, and the 500 does not say which half failed.
DocumentedOperation restart_orchestrator_operation() {
  return engine_control("restart_orchestrator", "Restart the orchestrator (stop then start)",
                        "Orchestrator restarted successfully", "Failed to restart orchestrator");
}

// OpenAPI wants an operationId to be unique in the document, so each wrapper passes its own. The
// summary states the precondition whose breach the 409 reports.
DocumentedOperation reset_database_operation() {
  return reset("reset_database", "Reset database state (requires orchestrator to be stopped)",
               "Database reset successfully", "Failed to reset database");
}

DocumentedOperation reset_cache_operation() {
  return reset("reset_cache", "Reset cache directory (requires orchestrator to be stopped)", "Cache reset successfully",
               "Failed to reset cache");
}

DocumentedOperation reset_data_operation() {
  return reset("reset_data", "Reset entire data directory (requires orchestrator to be stopped)",
               "Data reset successfully", "Failed to reset data");
}

}  // namespace brindle::api::openapi
