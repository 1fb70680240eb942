#include "manifest/service.hpp"

#include <fmt/format.h>

#include "utils/formats/json_writer.hpp"
#include "utils/text/duration.hpp"
#include "utils/text/text.hpp"

namespace brindle::manifest {
namespace {

void write_string_map(utils::JsonWriter& w, const StringMap& map) {
  w.begin_object();
  for (const auto& [k, v] : map) w.field(k, v);
  w.end_object();
}

}  // namespace

std::string_view service_type_text(ServiceType type) { return type == ServiceType::Binary ? "binary" : "static"; }

bool is_usable_service_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string invalid_service_name_text(std::string_view name) {
  return fmt::format("Invalid service name {}: must be a single path component", utils::debug_quote(name));
}

std::optional<std::uint16_t> ServiceConfig::port() const {
  if (const auto* b = binary()) return b->port;
  return static_site()->port;
}

Result<void> Service::validate() const {
  if (source.empty()) return unexpected(BrindleError::manifest(fmt::format("Service '{}' must have a 'source' field", name)));
  auto invalid_port = [&](std::uint16_t port) {
    return BrindleError::manifest(fmt::format("Service '{}' has invalid port: {} (port 0 is not allowed)", name, port));
  };
  if (const auto* s = config.static_site()) {
    if (s->port == 0) return unexpected(invalid_port(s->port));
  } else if (const auto* b = config.binary()) {
    if (!b->binary && !variants) {
      return unexpected(BrindleError::manifest(
          fmt::format("Service '{}' of type 'binary' must have 'binary' field or variants", name)));
    }
    if (b->port && *b->port == 0) return unexpected(invalid_port(*b->port));
  }
  return validate_durations();
}

Result<void> Service::validate_durations() const {
  if (auto r = restart.validate(); !r) {
    return unexpected(BrindleError::manifest(fmt::format("Service '{}': {}", name, r.error().to_string())));
  }
  struct Field {
    std::string_view key;
    const std::string& text;
  };
  const Field fields[] = {
      {"shutdown_timeout", shutdown_timeout},
      {"health_check.delay", health_check.delay},
      {"health_check.interval", health_check.interval},
      {"health_check.timeout", health_check.timeout},
  };
  for (const auto& f : fields) {
    if (auto parsed = utils::parse_duration(f.text); !parsed) {
      return unexpected(BrindleError::manifest(fmt::format(fmt::runtime(kInvalidDurationText), name, f.key,
                                                           f.text, parsed.error().to_string())));
    }
  }
  return {};
}

void write_fields(utils::JsonWriter& w, const ServiceConfig& c) {
  if (const auto* b = c.binary()) {
    w.field("type", "binary");
    if (b->port) w.field("port", *b->port);
    if (b->binary) w.field("binary", *b->binary);
    w.key("env");
    write_string_map(w, b->env);
    w.key("args").begin_array();
    for (const auto& a : b->args) w.string(a);
    w.end_array();
  } else {
    const auto& s = *c.static_site();
    w.field("type", "static");
    w.field("port", s.port).field("root_path", s.root_path).field("index_file", s.index_file);
    w.field("spa_mode", s.spa_mode);
    w.key("runtime_config");
    write_string_map(w, s.runtime_config);
  }
}

void write_json(utils::JsonWriter& w, const ServiceVariant& v) {
  w.begin_object();
  if (v.source) w.field("source", *v.source);
  if (v.resources) write_json(w.key("resources"), *v.resources);
  if (v.health_check) write_json(w.key("health_check"), *v.health_check);
  if (v.restart) write_json(w.key("restart"), *v.restart);
  if (v.config) write_fields(w, *v.config);
  w.end_object();
}

void write_fields(utils::JsonWriter& w, const Service& s) {
  w.field("name", s.name).field("label", s.label);
  if (s.description) w.field("description", *s.description);
  w.field("source", s.source);
  write_json(w.key("resources"), s.resources);
  write_json(w.key("health_check"), s.health_check);
  write_json(w.key("restart"), s.restart);
  w.field("shutdown_timeout", s.shutdown_timeout);
  if (s.variants) {
    w.key("variants").begin_object();
    for (const auto& [key, variant] : *s.variants) write_json(w.key(key), variant);
    w.end_object();
  }
  write_fields(w, s.config);
}

void write_json(utils::JsonWriter& w, const Service& s) {
  w.begin_object();
  write_fields(w, s);
  w.end_object();
}

}  // namespace brindle::manifest
