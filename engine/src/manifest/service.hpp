#pragma once
// One declared service: where its archive comes from, how it runs or is
// served, how it is probed and restarted, and its platform overlays.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "manifest/health_check.hpp"
#include "manifest/resource_config.hpp"
#include "manifest/restart_config.hpp"

namespace brindle::utils {
class JsonWriter;
struct Platform;
struct Value;
namespace templating {
class Renderer;
}
}  // namespace brindle::utils

namespace brindle::manifest {

struct ServiceOverride;  // manifest/overrides.hpp
struct ManifestVars;     // manifest/render.hpp

using StringMap = std::unordered_map<std::string, std::string>;

enum class ServiceType { Binary, Static };

// "binary" or "static": also the instance marker's service_type.
std::string_view service_type_text(ServiceType type);

// Not empty, not "." or "..", no "/" and no NUL: a service's name is one
// directory name below the data and cache directories and must never reach
// outside them.
bool is_usable_service_name(std::string_view name);
// "Invalid service name \"..\": must be a single path component"
std::string invalid_service_name_text(std::string_view name);
// A duration text the parser refuses: the service, the field, its text and
// the parser's reason.
inline constexpr std::string_view kInvalidDurationText = "Service '{}': invalid {} '{}': {}";

// The type-specific part of a service, tagged by "type" and flattened into
// the service's own object.
struct ServiceConfig {
  struct Binary {
    std::optional<std::uint16_t> port;
    std::optional<std::string> binary;
    StringMap env;
    std::vector<std::string> args;
    friend bool operator==(const Binary&, const Binary&) = default;
  };
  struct Static {
    std::uint16_t port = 0;
    std::string root_path = "/";
    std::string index_file = "index.html";
    bool spa_mode = false;
    StringMap runtime_config;
    friend bool operator==(const Static&, const Static&) = default;
  };

  std::variant<Binary, Static> value;

  ServiceType type() const { return value.index() == 0 ? ServiceType::Binary : ServiceType::Static; }
  Binary* binary() { return std::get_if<Binary>(&value); }
  const Binary* binary() const { return std::get_if<Binary>(&value); }
  Static* static_site() { return std::get_if<Static>(&value); }
  const Static* static_site() const { return std::get_if<Static>(&value); }
  // The port the service serves on, if it has one.
  std::optional<std::uint16_t> port() const;

  friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};

// A platform overlay: each present part replaces the service's own.
struct ServiceVariant {
  std::optional<std::string> source;
  std::optional<ResourceConfig> resources;
  std::optional<HealthCheckConfig> health_check;
  std::optional<RestartConfig> restart;
  std::optional<ServiceConfig> config;

  friend bool operator==(const ServiceVariant&, const ServiceVariant&) = default;
};

using VariantMap = std::unordered_map<std::string, ServiceVariant>;

struct Service {
  std::string name;
  std::string label;
  std::optional<std::string> description;
  std::string source;
  ResourceConfig resources;
  HealthCheckConfig health_check;
  RestartConfig restart;
  std::string shutdown_timeout = "5s";
  std::optional<VariantMap> variants;
  ServiceConfig config;

  ServiceType service_type() const { return config.type(); }

  // The few rules reading does not enforce; the first broken one is returned
  // as a BrindleError::Manifest.
  Result<void> validate() const;
  // Each duration text of the service (the shutdown timeout, the health
  // check's and the restart policy's) one the parser takes: a text without
  // a unit would be read as a default where it is used.
  Result<void> validate_durations() const;

  // The manifest pipeline's steps and the hashes of the rendered service
  // (resolve.cpp, overrides.cpp, render.cpp, hash.cpp).
  // A copy with the variant of the platform applied and no variants left.
  Result<Service> resolve(const utils::Platform& platform) const;
  // A binary service's env and args with the override applied; a static
  // service is left as it is, with a warning.
  Result<void> override_with(const ServiceOverride& service_override);
  // Renders source, then runtime_config (static) or env and args (binary).
  Result<void> render_with(const ManifestVars& vars);
  // One template; a failure names the field ("env.PORT", "args[1]").
  static Result<std::string> render_template(const utils::templating::Renderer& renderer, std::string_view text,
                                             const utils::Value& context, std::string_view field);
  // 16 hex digits: names the download directory of the source.
  std::string calculate_source_hash() const;
  // 64 hex digits over what the running process or site is made from.
  std::string calculate_runtime_hash() const;
  // shutdown_timeout, or 5 s when it does not parse.
  std::chrono::nanoseconds shutdown_timeout_duration() const;

  friend bool operator==(const Service&, const Service&) = default;
};

// The service as a JSON object of its own.
void write_json(utils::JsonWriter& w, const Service& s);
// The service's keys inside an object the caller has opened (for records
// that flatten a service and add keys after it).
void write_fields(utils::JsonWriter& w, const Service& s);
void write_json(utils::JsonWriter& w, const ServiceVariant& v);
// "type" and the configuration's fields, inside an open object.
void write_fields(utils::JsonWriter& w, const ServiceConfig& c);

}  // namespace brindle::manifest
