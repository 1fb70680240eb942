#pragma once
// The reconciler's view of its services, as the loop, discovery and the HTTP
// API exchange it: status records (written as compact JSON, never read back)
// and the vocabulary of a reconciliation cycle. The marker records these are
// built from live in marker.hpp.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "error/expected.hpp"
#include "manifest/service.hpp"
#include "reconciler/state/marker.hpp"

namespace brindle::reconciler {

// Starting, Stopping and Failed are never produced; they stay in the JSON
// vocabulary the API documents and the status counters have room for.
enum class ServiceState { Stopped, Downloading, Starting, Running, Stopping, Failed };

// "Stopped", "Downloading", ...: the JSON text and the log form.
std::string_view service_state_text(ServiceState state);

struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint16_t> port;
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> stopped_at;
  std::optional<std::string> error_message;
  HealthInfo health;
  RestartInfo restart;
  std::optional<std::filesystem::path> stdout_path;
  std::optional<std::filesystem::path> stderr_path;

  // Running, with the marker's process or static server, health and restart
  // record. Does not validate the marker.
  static ServiceStatus from_marker(const InstanceMarker& marker);
  // Running, with default health and restart records: a status built at a
  // start, before the marker's next-check time means anything.
  static ServiceStatus from_process_info(const ProcessInfo& process, std::optional<std::uint16_t> port);

  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

struct ServiceInstance {
  manifest::Service service;
  ServiceStatus status;
};

enum class LogSource { Stdout, Stderr, System };

// "stdout", "stderr", "system".
std::string_view log_source_text(LogSource source);

struct LogEntry {
  Timestamp timestamp{};
  std::string level;
  std::string message;  // without its line ending
  LogSource source = LogSource::System;
};

enum class ReconcilerStatusEnum { Running, Stopped };

// "running", "stopped".
std::string_view reconciler_status_text(ReconcilerStatusEnum status);

struct ReconcilerStatus {
  ReconcilerStatusEnum status = ReconcilerStatusEnum::Stopped;
  std::optional<std::string> manifest_version;
  std::optional<Timestamp> last_reconciliation_at;
  std::optional<Timestamp> next_reconciliation_at;
  std::size_t services_total = 0;
  std::size_t services_running = 0;
  std::size_t services_stopped = 0;
  std::size_t services_failed = 0;
  std::size_t services_starting = 0;
  std::size_t services_downloading = 0;
  std::size_t services_initializing = 0;
  std::size_t services_not_supported = 0;
  // Why the data or cache directory takes no write now (Reconciler::unwritable).
  std::optional<std::string> data_dir_error;
};

enum class ReconcileAction { Start, Stop, Restart, HealthCheck, Nothing };

// "Start", "Stop", "Restart", "HealthCheck", "Nothing".
std::string_view reconcile_action_name(ReconcileAction action);

// In memory only; no serialized form.
struct ReconcileResult {
  std::string service_name;
  ReconcileAction action = ReconcileAction::Nothing;
  bool success = false;
  std::optional<std::string> error;
  ServiceState previous_state = ServiceState::Stopped;  // Stopped when there was no instance
  ServiceState new_state = ServiceState::Stopped;
};

// JSON members in record order. The log paths make a writer fail when they
// are not UTF-8 (utils::kPathNotUtf8).
void write_json(utils::JsonWriter& w, const ServiceStatus& s);
// The service's own members, then "status" last: there is no "service" key.
void write_json(utils::JsonWriter& w, const ServiceInstance& i);
void write_json(utils::JsonWriter& w, const LogEntry& e);
void write_json(utils::JsonWriter& w, const ReconcilerStatus& s);

// Compact JSON text, or the writer's failure text; nothing partial.
error::Expected<std::string, std::string> to_json(const ServiceInstance& instance);
error::Expected<std::string, std::string> to_json(const std::vector<ServiceInstance>& instances);
error::Expected<std::string, std::string> to_json(const std::vector<LogEntry>& entries);
error::Expected<std::string, std::string> to_json(const ReconcilerStatus& status);
// A health record alone, as the API's per-service health check answers it.
std::string to_json(const HealthInfo& health);

}  // namespace brindle::reconciler

template <>
struct fmt::formatter<brindle::reconciler::ReconcileAction> : fmt::formatter<std::string_view> {
  auto format(brindle::reconciler::ReconcileAction a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(brindle::reconciler::reconcile_action_name(a), ctx);
  }
};

template <>
struct fmt::formatter<brindle::reconciler::ServiceState> : fmt::formatter<std::string_view> {
  auto format(brindle::reconciler::ServiceState s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(brindle::reconciler::service_state_text(s), ctx);
  }
};
