/*
 * Turns the reconciler's state records into display text and compact JSON, and builds a running
 * service's status from a marker or a fresh process. Each write_json adds one object to a writer
 * the caller owns, so the records nest: an instance writes its status, which in turn writes health
 * and restart. The to_json functions at the end own the writer; those for instances, log entries
 * and reconciler status go through compact or compact_list, which check for failure before taking
 * the text.
 */
#include "reconciler/state/types.hpp"

#include <array>

#include "utils/formats/json_writer.hpp"

namespace brindle::reconciler {
namespace {

// An empty optional becomes an explicit null, so the key is present either way.
void write_optional_time(utils::JsonWriter& w, std::string_view key, const std::optional<Timestamp>& t) {
  if (t) {
    w.field(key, utils::format_rfc3339(*t));
  } else {
    w.key(key).null();
  }
}

template <class N>
void write_optional_number(utils::JsonWriter& w, std::string_view key, const std::optional<N>& n) {
  if (n) {
    w.field(key, *n);
  } else {
    w.key(key).null();
  }
}

template <class T>
error::Expected<std::string, std::string> compact(const T& value) {
  utils::JsonWriter w;
  write_json(w, value);
  // One check after all the writing is enough, and it must come before take() so that a failed
  // writer's text is not returned.
  if (w.failed()) return error::unexpected(*w.error());
  return w.take();
}

// An empty vector gives an empty array. A single item that fails the writer, such as an instance
// with a log path that is not UTF-8, costs the whole list.
template <class T>
error::Expected<std::string, std::string> compact_list(const std::vector<T>& items) {
  utils::JsonWriter w;
  w.begin_array();
  for (const auto& item : items) write_json(w, item);
  w.end_array();
  if (w.failed()) return error::unexpected(*w.error());
  return w.take();
}

}  // namespace

// The enumerator's value is the index, so the table must keep the order of ServiceState: Running
// is 3 and picks "Running". A new enumerator needs its text at the same position.
std::string_view service_state_text(ServiceState state) {
  static constexpr std::array<std::string_view, 6> names = {"Stopped",  "Downloading", "Starting",
                                                            "Running",  "Stopping",    "Failed"};
  return names[static_cast<std::size_t>(state)];
}

std::string_view log_source_text(LogSource source) {
  static constexpr std::array<std::string_view, 3> names = {"stdout", "stderr", "system"};
  return names[static_cast<std::size_t>(source)];
}

std::string_view reconciler_status_text(ReconcilerStatusEnum status) {
  return status == ReconcilerStatusEnum::Running ? "running" : "stopped";
}

// Indexed like service_state_text: HealthCheck is 3, so reordering ReconcileAction means
// reordering this table.
std::string_view reconcile_action_name(ReconcileAction action) {
  static constexpr std::array<std::string_view, 5> names = {"Start", "Stop", "Restart", "HealthCheck", "Nothing"};
  return names[static_cast<std::size_t>(action)];
}

// Process values come first and the static server only fills gaps: a process with pid 42 and no
// port beside a static server on 8080 gives pid 42, port 8080. With a static server alone, pid and
// log paths stay empty.
ServiceStatus ServiceStatus::from_marker(const InstanceMarker& marker) {
  ServiceStatus s;
  s.state = ServiceState::Running;
  if (marker.process) {
    s.pid = marker.process->pid;
    s.port = marker.process->port;
    s.started_at = marker.process->started_at;
    s.stdout_path = marker.process->stdout_path;
    s.stderr_path = marker.process->stderr_path;
  }
  // Unvalidated markers may carry both records; a process without a port
  // then leaves the static server's port to show.
  if (!s.port && marker.static_info) s.port = marker.static_info->port;
  // The mount time stands in as the start time only when no process supplied one.
  if (!s.started_at && marker.static_info) s.started_at = marker.static_info->mounted_at;
  s.health = marker.health;
  s.restart = marker.restart;
  return s;
}

// The port comes from the argument; process.port is not consulted.
ServiceStatus ServiceStatus::from_process_info(const ProcessInfo& process, std::optional<std::uint16_t> port) {
  ServiceStatus s;
  s.state = ServiceState::Running;
  s.pid = process.pid;
  s.port = port;
  s.started_at = process.started_at;
  s.stdout_path = process.stdout_path;
  s.stderr_path = process.stderr_path;
  return s;
}

void write_json(utils::JsonWriter& w, const ServiceStatus& s) {
  w.begin_object();
  w.field("state", service_state_text(s.state));
  write_optional_number(w, "pid", s.pid);
  write_optional_number(w, "port", s.port);
  write_optional_time(w, "started_at", s.started_at);
  write_optional_time(w, "stopped_at", s.stopped_at);
  if (s.error_message) {
    w.field("error_message", *s.error_message);
  } else {
    w.key("error_message").null();
  }
  // key() hands back the writer waiting for a value, so the nested object becomes that member's
  // value.
  write_json(w.key("health"), s.health);
  write_json(w.key("restart"), s.restart);
  // Unlike the members above, an unset log path is left out instead of written as null.
  if (s.stdout_path) w.key("stdout_path").path(*s.stdout_path);
  if (s.stderr_path) w.key("stderr_path").path(*s.stderr_path);
  w.end_object();
}

void write_json(utils::JsonWriter& w, const ServiceInstance& i) {
  w.begin_object();
  // Writes into the object already open here, which puts the service's members and "status" at the
  // same level.
  manifest::write_fields(w, i.service);
  write_json(w.key("status"), i.status);
  w.end_object();
}

void write_json(utils::JsonWriter& w, const LogEntry& e) {
  w.begin_object();
  w.field("timestamp", utils::format_rfc3339(e.timestamp));
  w.field("level", e.level);
  w.field("message", e.message);
  w.field("source", log_source_text(e.source));
  w.end_object();
}

void write_json(utils::JsonWriter& w, const ReconcilerStatus& s) {
  w.begin_object();
  w.field("status", reconciler_status_text(s.status));
  if (s.manifest_version) {
    w.field("manifest_version", *s.manifest_version);
  } else {
    w.key("manifest_version").null();
  }
  write_optional_time(w, "last_reconciliation_at", s.last_reconciliation_at);
  write_optional_time(w, "next_reconciliation_at", s.next_reconciliation_at);
  w.field("services_total", s.services_total);
  w.field("services_running", s.services_running);
  w.field("services_stopped", s.services_stopped);
  w.field("services_failed", s.services_failed);
  w.field("services_starting", s.services_starting);
  w.field("services_downloading", s.services_downloading);
  w.field("services_initializing", s.services_initializing);
  w.field("services_not_supported", s.services_not_supported);
  // Present only while there is an error; the counters above are written even when zero.
  if (s.data_dir_error) w.field("data_dir_error", *s.data_dir_error);
  w.end_object();
}

error::Expected<std::string, std::string> to_json(const ServiceInstance& instance) { return compact(instance); }
error::Expected<std::string, std::string> to_json(const std::vector<ServiceInstance>& instances) {
  return compact_list(instances);
}
error::Expected<std::string, std::string> to_json(const std::vector<LogEntry>& entries) {
  return compact_list(entries);
}
error::Expected<std::string, std::string> to_json(const ReconcilerStatus& status) { return compact(status); }

// Uses the same writer as the "health" member of a service status, so both have the same shape.
std::string to_json(const HealthInfo& health) {
  utils::JsonWriter w;
  write_json(w, health);
  return w.take();
}

}  // namespace brindle::reconciler
