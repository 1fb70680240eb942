// Component schemas of the reconciler's and the orchestrator's status records.
#include "api/openapi/components.hpp"
#include "api/openapi/schema.hpp"

namespace brindle::api::openapi {
namespace {

using namespace component;

// State, health and restart are required; the other fields may be missing or null, so a client
// must accept both forms. Properties stand in alphabetical order for reading, and the writer sorts
// them anyway, but the required list is written in the order given here.
Schema service_status_schema() {
  return described(
      object(
          {
              {"error_message",
               described(nullable(string_type()),
                         "Error message if the service failed: the last failed start's text until a start succeeds "
                         "or the declaration changes, or how its process ended by itself, TIME being an RFC 3339 "
                         "time (\"Exited with status 3 at TIME\", \"Killed by signal 9 at TIME\", \"Ended by "
                         "itself (exit status unknown), seen at TIME\")")},
              {"health", ref(kHealthInfo, "Health check information")},
              {"pid", described(nullable(int32_count()), "Process ID if the service is running (for binary services)")},
              {"port", described(nullable(int32_count()), "Port the service is listening on")},
              {"restart", ref(kRestartInfo, "Restart policy information")},
              {"started_at", described(nullable(date_time()), "When the service was started")},
              {"state", ref(kServiceState, "Current state of the service")},
              {"stderr_path", described(nullable(string_type()), "Path to stderr log file")},
              {"stdout_path", described(nullable(string_type()), "Path to stdout log file")},
              {"stopped_at", described(nullable(date_time()), "When the service was stopped")},
          },
          {"state", "health", "restart"}),
      "Contains the runtime status information for a service");
}

// The status fields are not nested: allOf puts them on the same level as the counters. A matching
// value is {"status": "unhealthy", "status_reason": "timeout", "consecutive_failures": 3}, where
// the first two keys satisfy the reference and the last one the object built here.
Schema health_info_schema() {
  Schema own = object(
      {
          {"consecutive_failures", described(int32_count(), "Number of consecutive failed health checks")},
          {"last_check", described(nullable(date_time()), "Timestamp of the last health check")},
          {"next_check", described(nullable(date_time()), "When the next health check should be performed")},
      },
      {"consecutive_failures"});
  return all_of(ref(kHealthStatus, "Current health status"), std::move(own), "Contains health check state and history");
}

// A oneOf told apart by "status". Each alternative allows a single value there, so no object can
// match two of them, as oneOf demands.
Schema health_status_schema() {
  // For a variant without further data: variant("healthy") gives an object whose required "status"
  // has the one-value enum ["healthy"].
  auto variant = [](std::string value) { return object({{"status", string_enum({std::move(value)})}}, {"status"}); };
  // This alternative also requires a reason, so {"status": "unhealthy"} alone matches nothing and
  // is invalid.
  Schema unhealthy = object(
      {
          {"status", string_enum({"unhealthy"})},
          {"status_reason", string_type()},
      },
      {"status_reason", "status"});
  return one_of({variant("unknown"), variant("healthy"), std::move(unhealthy)},
                "Represents the health status of a service");
}

// The two counters are separate required fields: `count` is the number of restarts performed,
// `consecutive_failures` the number that feeds the backoff. The two times are optional and
// nullable, as a service may never have been restarted or have no restart ahead.
Schema restart_info_schema() {
  return described(
      object(
          {
              {"consecutive_failures",
               described(int32_count(), "Number of consecutive failures (H8: for exponential backoff)")},
              {"count", described(int32_count(), "Number of restarts performed")},
              {"last_restart", described(nullable(date_time()), "Timestamp of the last restart")},
              {"next_eligible", described(nullable(date_time()), "When the service is eligible for the next restart")},
          },
          {"count", "consecutive_failures"}),
      "Contains restart policy state and history");
}

// Two kinds of optional field are mixed here. data_dir_error is a plain string outside the
// required list, so it is either absent or has text, never null. The times and the manifest
// version may be absent or null. The status and all the counters are required, so a count of zero
// has to be sent as 0 and not left out.
Schema reconciler_status_schema() {
  return described(
      object(
          {
              {"data_dir_error",
               described(string_type(),
                         "Present while the data or cache directory takes no write (a full disk): the system's "
                         "text. Running services are supervised meanwhile, none is started, and manifest posts "
                         "answer 503")},
              {"last_reconciliation_at", nullable(date_time())},
              {"manifest_version", nullable(string_type())},
              {"next_reconciliation_at", nullable(date_time())},
              {"services_downloading", count()},
              {"services_failed", count()},
              {"services_initializing", count()},
              {"services_not_supported", count()},
              {"services_running", count()},
              {"services_starting", count()},
              {"services_stopped", count()},
              {"services_total", count()},
              {"status", ref(kReconcilerStatusEnum)},
          },
          {"status", "services_total", "services_running", "services_stopped", "services_failed", "services_starting",
           "services_downloading", "services_initializing", "services_not_supported"}),
      "Status of the reconciler itself");
}

// The orchestrator and its reconciler each have a "status" with an enum of its own: one at the top
// level, the other inside "reconciler". Both refresh times are optional and nullable, while
// manifest_refresh_enabled is required, so a client can read whether refresh is on without looking
// at the times.
Schema orchestrator_status_schema() {
  return described(object(
                       {
                           {"host", ref(kHostInfo)},
                           {"last_manifest_refresh_at", nullable(date_time())},
                           {"manifest_refresh_enabled", boolean_type()},
                           {"next_manifest_refresh_at", nullable(date_time())},
                           {"reconciler", ref(kReconcilerStatus)},
                           {"started_at", date_time()},
                           {"status", ref(kOrchestratorStatusEnum)},
                           {"version", string_type()},
                       },
                       {"status", "version", "started_at", "host", "reconciler", "manifest_refresh_enabled"}),
                   "Orchestrator status information");
}

}  // namespace

// The configuration is flattened into the instance through allOf, but the status is a nested
// object under "status". The description of the service fields thus stays in the service component
// and is not repeated here.
Schema service_instance_schema() {
  return all_of(ref(kService, "The service configuration from the manifest"),
                object({{"status", ref(kServiceStatus, "The current status of the service")}}, {"status"}),
                "Represents a service instance with its configuration and current status");
}

// All four fields are required and none is nullable. `level` is a free string, whereas `source` is
// limited to the values of its enum.
Schema log_entry_schema() {
  return described(object(
                       {
                           {"level", string_type()},
                           {"message", string_type()},
                           {"source", ref(kLogSource)},
                           {"timestamp", date_time()},
                       },
                       {"timestamp", "level", "message", "source"}),
                   "Log entry from a service");
}

// The adders below follow one pattern: first register what the schema refers to, then the schema
// itself, so that no $ref is left without a target. From here the calls reach the service, its
// status, the state, the health info with its health status, and the restart info. A new ref() in
// a builder needs a matching call in its adder.
void add_service_instance(SchemaSet& set) {
  add_service(set);
  add_service_status(set);
  put_component(set, kServiceInstance, service_instance_schema);
}

// Three of the properties are references, hence three calls; the remaining ones are inline types
// and need none.
void add_service_status(SchemaSet& set) {
  add_service_state(set);
  add_health_info(set);
  add_restart_info(set);
  put_component(set, kServiceStatus, service_status_schema);
}

// Leaf components such as this one refer to nothing and register only themselves. The enum strings
// are matched exactly, capital letters included.
void add_service_state(SchemaSet& set) {
  put_component(set, kServiceState, [] {
    return described(string_enum({"Stopped", "Downloading", "Starting", "Running", "Stopping", "Failed"}),
                     "Represents the current state of a service");
  });
}

// The health status is needed because health_info_schema refers to it in its allOf. Operations
// also list this adder directly, so it must be complete without add_service_status.
void add_health_info(SchemaSet& set) {
  add_health_status(set);
  put_component(set, kHealthInfo, health_info_schema);
}

void add_health_status(SchemaSet& set) { put_component(set, kHealthStatus, health_status_schema); }
void add_restart_info(SchemaSet& set) { put_component(set, kRestartInfo, restart_info_schema); }

// The log source is a component of its own, referred to by the "source" property.
void add_log_entry(SchemaSet& set) {
  add_log_source(set);
  put_component(set, kLogEntry, log_entry_schema);
}

void add_log_source(SchemaSet& set) {
  put_component(set, kLogSource, [] {
    return described(string_enum({"stdout", "stderr", "system"}), "Source of log entry");
  });
}

// Its own enum is the single reference in this schema; the counters and times are inline.
void add_reconciler_status(SchemaSet& set) {
  add_reconciler_status_enum(set);
  put_component(set, kReconcilerStatus, reconciler_status_schema);
}

void add_reconciler_status_enum(SchemaSet& set) {
  put_component(set, kReconcilerStatusEnum, [] {
    return described(string_enum({"running", "stopped"}), "Reconciler status enum");
  });
}

// Reached through the status operation, which lists just this adder and the error one.
// add_reconciler_status brings in the reconciler's enum, so that enum is not called for here.
void add_orchestrator_status(SchemaSet& set) {
  add_orchestrator_status_enum(set);
  add_host_info(set);
  add_reconciler_status(set);
  put_component(set, kOrchestratorStatus, orchestrator_status_schema);
}

// The lambda captures nothing, so it can be handed over in the same way as the named builder
// functions above.
void add_host_info(SchemaSet& set) {
  put_component(set, kHostInfo, [] {
    return described(object(
                         {
                             {"arch", string_type()},
                             {"lan_ip", string_type()},
                             {"platform", string_type()},
                         },
                         {"platform", "arch", "lan_ip"}),
                     "Host information");
  });
}

// Has the same two values as the reconciler's enum but stays a separate component, so either can
// change without the other.
void add_orchestrator_status_enum(SchemaSet& set) {
  put_component(set, kOrchestratorStatusEnum, [] {
    return described(string_enum({"running", "stopped"}), "Orchestrator status enum");
  });
}

}  // namespace brindle::api::openapi
