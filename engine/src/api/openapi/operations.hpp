#pragma once
// The documented operations: one builder each, returning the operation
// object without its tag and the components that it refers to.
#include <string>
#include <string_view>
#include <vector>

#include "api/openapi/components.hpp"
#include "api/openapi/document.hpp"

namespace brindle::api::openapi {

struct DocumentedOperation {
  Operation operation;
  std::vector<AddComponent> registers;
};

// Parts shared by the builders.
inline constexpr std::string_view kInternalServerError = "Internal server error";
Response json_response(std::string status, std::string_view description, std::string_view component);
Response empty_response(std::string status, std::string description);
Parameter path_name(std::string description);
// An optional count in the query string: integer or null, minimum 0.
Parameter query_count(std::string name, std::string description);
RequestBody json_body(std::string_view component);

// Probes and manifest.
DocumentedOperation livez_operation();
DocumentedOperation readyz_operation();
DocumentedOperation get_manifest_operation();
DocumentedOperation set_manifest_operation();
DocumentedOperation list_manifests_operation();
DocumentedOperation set_manifest_from_file_operation();
DocumentedOperation set_manifest_from_url_operation();
DocumentedOperation refresh_manifest_operation();

// Service overrides.
DocumentedOperation get_service_overrides_operation();
DocumentedOperation set_service_overrides_operation();
DocumentedOperation clear_service_overrides_operation();

// Service control.
DocumentedOperation list_services_operation();
DocumentedOperation get_service_operation();
DocumentedOperation start_service_operation();
DocumentedOperation stop_service_operation();
DocumentedOperation restart_service_operation();
DocumentedOperation check_service_health_operation();
DocumentedOperation list_service_logs_operation();

// Orchestrator.
DocumentedOperation get_orchestrator_status_operation();
DocumentedOperation start_orchestrator_operation();
DocumentedOperation stop_orchestrator_operation();
DocumentedOperation restart_orchestrator_operation();
DocumentedOperation reset_database_operation();
DocumentedOperation reset_cache_operation();
DocumentedOperation reset_data_operation();

}  // namespace brindle::api::openapi
