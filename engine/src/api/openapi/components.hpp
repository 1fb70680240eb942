/*
 * Names the document's component schemas and declares the functions that put them into a map. One
 * SchemaSet is handed from function to function while the document is built, and put_component
 * lets their registrations overlap by building a schema only on the first insertion of its name.
 * As the map is ordered by key, the order of the calls does not affect the order of its entries.
 */
#pragma once
// The component schemas of the document. Each add_ function puts its
// component into the set after the components it registers with it; a name
// added twice keeps one, equal, entry.
#include <map>
#include <string>
#include <string_view>

#include "api/openapi/document.hpp"

namespace brindle::api::openapi {

using SchemaSet = std::map<std::string, Schema>;
using AddComponent = void (*)(SchemaSet&);

// Builds the schema only when the name is absent: an entry already there is
// the same schema, and the document is built on every request.
template <class Build>
void put_component(SchemaSet& set, std::string_view name, Build build) {
  // A single lookup both tests for the name and reserves it with an empty schema. The iterator
  // stays valid even if build adds other components to the set, because inserting into a std::map
  // does not invalidate iterators.
  auto [it, inserted] = set.try_emplace(std::string(name));
  if (inserted) it->second = build();
}

namespace component {
// These texts are the keys of the set and also what references are made from, as in ref(kManifest,
// ...). Using the constant on both sides keeps a reference and its target in step; changing the
// text changes the served document.
inline constexpr std::string_view kErrorResponse = "ErrorResponse";
inline constexpr std::string_view kHealthCheckConfig = "HealthCheckConfig";
inline constexpr std::string_view kHealthCheckMethod = "HealthCheckMethod";
inline constexpr std::string_view kHealthInfo = "HealthInfo";
inline constexpr std::string_view kHealthStatus = "HealthStatus";
inline constexpr std::string_view kHostInfo = "HostInfo";
inline constexpr std::string_view kLogEntry = "LogEntry";
inline constexpr std::string_view kLogSource = "LogSource";
inline constexpr std::string_view kManifest = "Manifest";
inline constexpr std::string_view kMergeStrategy = "MergeStrategy";
inline constexpr std::string_view kOrchestratorStatus = "OrchestratorStatus";
// The record and its enum are separate components and need different names. Under a shared one,
// put_component would keep whichever schema came first and ignore the other.
inline constexpr std::string_view kOrchestratorStatusEnum = "OrchestratorStatusEnum";
// A page is a component of its own for each element type, so the element's name is part of the
// key.
inline constexpr std::string_view kPaginatedLogEntry = "PaginatedResponse_LogEntry";
inline constexpr std::string_view kPaginatedManifest = "PaginatedResponse_Manifest";
inline constexpr std::string_view kPaginatedServiceInstance = "PaginatedResponse_ServiceInstance";
inline constexpr std::string_view kReconcilerStatus = "ReconcilerStatus";
inline constexpr std::string_view kReconcilerStatusEnum = "ReconcilerStatusEnum";
inline constexpr std::string_view kResourceConfig = "ResourceConfig";
inline constexpr std::string_view kRestartAnswer = "RestartAnswer";
inline constexpr std::string_view kRestartConfig = "RestartConfig";
inline constexpr std::string_view kRestartInfo = "RestartInfo";
inline constexpr std::string_view kRestartMode = "RestartMode";
inline constexpr std::string_view kService = "Service";
inline constexpr std::string_view kServiceConfig = "ServiceConfig";
inline constexpr std::string_view kServiceInstance = "ServiceInstance";
inline constexpr std::string_view kServiceOverride = "ServiceOverride";
inline constexpr std::string_view kServiceOverrides = "ServiceOverrides";
inline constexpr std::string_view kServiceState = "ServiceState";
inline constexpr std::string_view kServiceStatus = "ServiceStatus";
inline constexpr std::string_view kServiceVariant = "ServiceVariant";
inline constexpr std::string_view kSetManifestFromFileRequest = "SetManifestFromFileRequest";
inline constexpr std::string_view kSetManifestFromUrlRequest = "SetManifestFromUrlRequest";
inline constexpr std::string_view kSetManifestRequest = "SetManifestRequest";
}  // namespace component

// Manifest records.
void add_manifest(SchemaSet& set);
// The add_ functions share the AddComponent signature, so that their addresses can stand in the
// document's list and in the registrations an operation returns.
void add_service(SchemaSet& set);
void add_service_config(SchemaSet& set);
void add_service_variant(SchemaSet& set);
void add_health_check_config(SchemaSet& set);
void add_health_check_method(SchemaSet& set);
void add_restart_config(SchemaSet& set);
void add_restart_mode(SchemaSet& set);
void add_resource_config(SchemaSet& set);
void add_merge_strategy(SchemaSet& set);
void add_service_override(SchemaSet& set);
void add_service_overrides(SchemaSet& set);

// Reconciler and orchestrator status records.
void add_service_instance(SchemaSet& set);
void add_service_status(SchemaSet& set);
void add_service_state(SchemaSet& set);
void add_health_info(SchemaSet& set);
void add_health_status(SchemaSet& set);
void add_restart_info(SchemaSet& set);
void add_log_entry(SchemaSet& set);
void add_log_source(SchemaSet& set);
void add_reconciler_status(SchemaSet& set);
void add_reconciler_status_enum(SchemaSet& set);
void add_orchestrator_status(SchemaSet& set);
void add_host_info(SchemaSet& set);
void add_orchestrator_status_enum(SchemaSet& set);

// The API's own request and answer records.
void add_error_response(SchemaSet& set);
void add_restart_answer(SchemaSet& set);
// Each of the three page functions also registers its element, so a caller need not add LogEntry,
// Manifest or ServiceInstance separately.
void add_paginated_log_entry(SchemaSet& set);
void add_paginated_manifest(SchemaSet& set);
void add_paginated_service_instance(SchemaSet& set);
// Registers Manifest too, since its only property is a reference to that component.
void add_set_manifest_request(SchemaSet& set);
void add_set_manifest_from_url_request(SchemaSet& set);
void add_set_manifest_from_file_request(SchemaSet& set);

// The schemas themselves, for the paginated lists that copy them whole.
Schema manifest_schema();
// These return by value, so a page can move the schema into its own array without touching the
// entry registered under the element's name.
Schema service_instance_schema();
Schema log_entry_schema();

}  // namespace brindle::api::openapi
