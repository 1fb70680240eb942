#pragma once
// The instance marker: what the engine knows about one instance it started,
// kept on disk so that it outlives a restart of the engine. Also the health
// and restart records that travel inside it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "error/expected.hpp"
#include "manifest/service.hpp"
#include "utils/text/text.hpp"
#include "utils/text/time.hpp"
#include "utils/formats/value.hpp"

namespace brindle::utils {
class JsonWriter;
}

namespace brindle::reconciler {

using utils::Timestamp;

class HealthStatus {
 public:
  enum class Kind { Unknown, Healthy, Unhealthy };

  HealthStatus() = default;
  static HealthStatus unknown() { return HealthStatus(Kind::Unknown, {}); }
  static HealthStatus healthy() { return HealthStatus(Kind::Healthy, {}); }
  static HealthStatus unhealthy(std::string reason) { return HealthStatus(Kind::Unhealthy, std::move(reason)); }

  Kind kind() const { return kind_; }
  bool is_unhealthy() const { return kind_ == Kind::Unhealthy; }
  // The failed probe's short text; empty unless unhealthy.
  const std::string& reason() const { return reason_; }

  friend bool operator==(const HealthStatus&, const HealthStatus&) = default;

 private:
  HealthStatus(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}

  Kind kind_ = Kind::Unknown;
  std::string reason_;
};

// "unknown", "healthy", "unhealthy".
std::string_view health_status_text(HealthStatus::Kind kind);

struct HealthInfo {
  HealthStatus status;
  std::uint32_t consecutive_failures = 0;
  std::optional<Timestamp> last_check;
  std::optional<Timestamp> next_check;  // absent: due at once

  friend bool operator==(const HealthInfo&, const HealthInfo&) = default;
};

struct RestartInfo {
  std::uint32_t count = 0;
  std::optional<Timestamp> last_restart;
  std::optional<Timestamp> next_eligible;
  std::uint32_t consecutive_failures = 0;

  friend bool operator==(const RestartInfo&, const RestartInfo&) = default;
};

// A process of the instance outside its process group that the engine
// follows (it daemonized), known by its start: a PID alone proves nothing
// once it has ended.
// What a service shows when what its program left outside its group cannot
// be told from another's: the engine then follows none of it.
inline constexpr std::string_view kLeftProcessGroup = "the program left its process group: run it in the foreground";

struct FollowedProcess {
  std::uint32_t pid = 0;
  Timestamp started_at{};

  friend bool operator==(const FollowedProcess&, const FollowedProcess&) = default;
};

struct ProcessInfo {
  std::uint32_t pid = 0;  // also the process group's id: the child leads its group
  std::optional<std::uint16_t> port;
  std::filesystem::path binary_path;
  manifest::StringMap env;
  std::vector<std::string> args;
  Timestamp started_at{};
  std::filesystem::path stdout_path;
  std::filesystem::path stderr_path;
  // How and when the process ended by itself, once the engine saw it end:
  // an engine that adopts the marker later still knows the exit status.
  std::optional<std::string> ended;
  std::optional<Timestamp> ended_at;
  // What the program left running when it daemonized; empty for one that
  // stays in the foreground (and then not written).
  std::vector<FollowedProcess> followed;
  // The instance's own value of kInstanceMarkVariable in the environment it
  // was started with (state/followed.hpp); absent in markers of engines
  // that gave none.
  std::optional<std::string> mark;

  friend bool operator==(const ProcessInfo&, const ProcessInfo&) = default;
};

struct StaticInfo {
  std::uint16_t port = 0;
  std::filesystem::path extracted_path;
  std::string root_path;  // as configured, before normalisation
  Timestamp mounted_at{};

  friend bool operator==(const StaticInfo&, const StaticInfo&) = default;
};

struct InstanceMarker {
  std::string service_name;
  // Text, not an enumeration: a marker with any other type still reads, and
  // validate() is what rejects it.
  std::string service_type;
  std::string service_runtime_hash;
  std::optional<ProcessInfo> process;
  std::optional<StaticInfo> static_info;
  HealthInfo health;
  RestartInfo restart;
  Timestamp created_at{};
  Timestamp updated_at{};

  // Sets updated_at to the current UTC time.
  void touch();
  // The first broken invariant as a plain message; callers wrap it.
  error::Expected<void, std::string> validate() const;
  bool is_binary() const;
  bool is_static() const;

  friend bool operator==(const InstanceMarker&, const InstanceMarker&) = default;
};

// JSON members in record order; the writer's style decides the layout. Paths
// that are not UTF-8 fail the writer (utils::kPathNotUtf8).
void write_json(utils::JsonWriter& w, const HealthInfo& h);
void write_json(utils::JsonWriter& w, const RestartInfo& r);
void write_json(utils::JsonWriter& w, const InstanceMarker& m);

// The marker file's text: pretty, two spaces, no line break after the final
// brace; or the writer's failure text.
error::Expected<std::string, std::string> marker_to_json(const InstanceMarker& m);
// One JSON object and nothing but white space around it.
error::Expected<InstanceMarker, utils::ReadError> marker_from_json(std::string_view text);

// Log-message forms: "Unhealthy(\"reason\")", "HealthInfo { status: ..., ... }".
std::string debug_string(const HealthStatus& s);
std::string debug_string(const HealthInfo& h);
using utils::debug_quote;

}  // namespace brindle::reconciler

template <>
struct fmt::formatter<brindle::reconciler::HealthStatus> : fmt::formatter<std::string_view> {
  auto format(const brindle::reconciler::HealthStatus& s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(brindle::reconciler::debug_string(s), ctx);
  }
};

template <>
struct fmt::formatter<brindle::reconciler::HealthInfo> : fmt::formatter<std::string_view> {
  auto format(const brindle::reconciler::HealthInfo& h, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(brindle::reconciler::debug_string(h), ctx);
  }
};
