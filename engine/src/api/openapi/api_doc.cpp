/*
 * Assembles the API's OpenAPI document from fixed tables. Each row of the operation table names a
 * builder, which returns the operation and the components it needs; openapi() files the operation
 * under its path and method and sets the components aside. The listed components go into the
 * schema map first, then those the operations asked for, with repeated names keeping one entry. A
 * new route needs a row in the table, and any component it refers to must be registered by its
 * builder or stand in the list.
 */
#include "api/openapi/api_doc.hpp"

#include <array>

#include "api/openapi/components.hpp"
#include "api/openapi/operations.hpp"
#include "api/openapi/writer.hpp"

namespace brindle::api::openapi {
namespace {

// Operations are tied to the descriptions in tags() by these texts alone. Both sides use the same
// constants, so renaming a tag here keeps them together.
constexpr std::string_view kHealthTag = "health";
constexpr std::string_view kManifestTag = "Manifest";
constexpr std::string_view kOverridesTag = "Service Overrides";
constexpr std::string_view kServiceControlTag = "Service Control";
constexpr std::string_view kOrchestratorTag = "Orchestrator";

struct Registration {
  Method method;
  std::string_view path;
  std::string_view tag;
  // A plain function pointer lets the table be constexpr; the operation itself is built only when
  // openapi() walks the rows.
  DocumentedOperation (*build)();
};

// In registration order; paths in the document's notation ({name}).
constexpr std::array kOperations = {
    Registration{Method::Get, "/livez", kHealthTag, livez_operation},
    Registration{Method::Get, "/readyz", kHealthTag, readyz_operation},
    Registration{Method::Get, "/api/manifest", kManifestTag, get_manifest_operation},
    Registration{Method::Post, "/api/manifest", kManifestTag, set_manifest_operation},
    Registration{Method::Get, "/api/manifest/history", kManifestTag, list_manifests_operation},
    Registration{Method::Post, "/api/manifest/file", kManifestTag, set_manifest_from_file_operation},
    Registration{Method::Post, "/api/manifest/url", kManifestTag, set_manifest_from_url_operation},
    Registration{Method::Post, "/api/manifest/refresh", kManifestTag, refresh_manifest_operation},
    Registration{Method::Get, "/api/services/overrides", kOverridesTag, get_service_overrides_operation},
    Registration{Method::Post, "/api/services/overrides", kOverridesTag, set_service_overrides_operation},
    Registration{Method::Delete, "/api/services/overrides", kOverridesTag, clear_service_overrides_operation},
    Registration{Method::Get, "/api/services", kServiceControlTag, list_services_operation},
    Registration{Method::Get, "/api/services/{name}", kServiceControlTag, get_service_operation},
    Registration{Method::Post, "/api/services/{name}/start", kServiceControlTag, start_service_operation},
    Registration{Method::Post, "/api/services/{name}/stop", kServiceControlTag, stop_service_operation},
    Registration{Method::Post, "/api/services/{name}/restart", kServiceControlTag, restart_service_operation},
    Registration{Method::Post, "/api/services/{name}/healthcheck", kServiceControlTag, check_service_health_operation},
    Registration{Method::Get, "/api/services/{name}/logs", kServiceControlTag, list_service_logs_operation},
    Registration{Method::Get, "/api/orchestrator/status", kOrchestratorTag, get_orchestrator_status_operation},
    Registration{Method::Post, "/api/orchestrator/start", kOrchestratorTag, start_orchestrator_operation},
    Registration{Method::Post, "/api/orchestrator/stop", kOrchestratorTag, stop_orchestrator_operation},
    Registration{Method::Post, "/api/orchestrator/restart", kOrchestratorTag, restart_orchestrator_operation},
    Registration{Method::Post, "/api/orchestrator/reset_database", kOrchestratorTag, reset_database_operation},
    Registration{Method::Post, "/api/orchestrator/reset_cache", kOrchestratorTag, reset_cache_operation},
    Registration{Method::Post, "/api/orchestrator/reset_data", kOrchestratorTag, reset_data_operation},
};

// The components the document names itself. ServiceOverride is among them
// because ServiceOverrides refers to it without registering it, and
// SetManifestRequest although no operation refers to it.
constexpr std::array<AddComponent, 25> kListedComponents = {
    add_manifest,
    add_service,
    add_service_variant,
    add_health_check_config,
    add_restart_config,
    add_resource_config,
    add_merge_strategy,
    add_service_override,
    add_service_overrides,
    add_service_instance,
    add_service_status,
    add_service_state,
    add_health_info,
    add_health_status,
    add_restart_info,
    add_log_entry,
    add_log_source,
    add_reconciler_status,
    add_reconciler_status_enum,
    add_orchestrator_status,
    add_orchestrator_status_enum,
    add_error_response,
    add_set_manifest_request,
    add_set_manifest_from_url_request,
    add_set_manifest_from_file_request,
};

Info info() {
  return {"Brindle API", "HTTP API of Brindle, a prevention-first service orchestrator for local services", "MIT",
          "0.1.0"};
}

// Where the API really listens, so that requests made from the reference
// page reach the engine; both origins pass the API's default origin check.
std::vector<Server> servers() {
  return {{"http://127.0.0.1:7333", "Local engine"}, {"http://localhost:7333", "Local engine (localhost)"}};
}

// The tags the operation table uses have their descriptions here; a new tag needs an entry in this
// list as well as its constant.
std::vector<Tag> tags() {
  return {
      {std::string(kHealthTag), "Health check endpoints - Kubernetes-style liveness and readiness probes"},
      {std::string(kManifestTag), "Manifest management operations - configure service definitions"},
      {std::string(kOverridesTag), "Service overrides management - device-specific overrides"},
      {std::string(kServiceControlTag), "Service control operations - start, stop, restart, and monitor services"},
      {std::string(kOrchestratorTag), "Orchestrator control - manage the orchestrator process and data"},
  };
}

}  // namespace

Document ApiDoc::openapi() {
  Document doc;
  doc.openapi = "3.1.0";
  doc.info = info();
  std::vector<std::vector<AddComponent>> references;
  references.reserve(kOperations.size());
  for (const auto& r : kOperations) {
    auto documented = r.build();
    // The builder does not receive the tag, so it is attached here, before the operation is moved
    // into the document.
    documented.operation.tags.emplace_back(r.tag);
    // Rows with the same path share one entry: "/api/manifest" holds both its Get and its Post
    // operation. A second row with the same path and method would replace the first.
    doc.paths[std::string(r.path)].insert_or_assign(r.method, std::move(documented.operation));
    // Only the lists of functions are kept for now; they run after the listed components have been
    // added.
    references.push_back(std::move(documented.registers));
  }
  // The array's size is written out as 25 and has to equal the number of entries. With fewer, the
  // remaining elements would be null pointers, and this loop would call them.
  for (auto add : kListedComponents) add(doc.schemas);
  doc.tags = tags();
  doc.servers = servers();
  // Several operations may ask for the same component, and many are already present from the list
  // above. Such repeats leave the map as it is, so this pass adds just the names still absent.
  for (const auto& list : references) {
    for (auto add : list) add(doc.schemas);
  }
  return doc;
}

// Nothing is kept between calls: each one builds the whole document again and then writes it out.
std::string ApiDoc::openapi_json() { return write_document(openapi()); }

}  // namespace brindle::api::openapi
