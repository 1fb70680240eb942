#include "manifest/manifest.hpp"

#include <unordered_set>

#include "manifest/decoding.hpp"
#include "utils/formats/json_writer.hpp"
#include "utils/log/log.hpp"
#include "utils/formats/parse.hpp"

namespace brindle::manifest {
namespace {
constexpr std::string_view kTarget = "brindle::manifest::manifest";
}  // namespace

Result<Manifest> Manifest::from_string(std::string_view text) {
  log::debug(kTarget, "Parsing manifest string");
  auto parsed = utils::parse_json_or_yaml<Manifest>(text);
  if (!parsed) return parsed;
  Manifest manifest = std::move(parsed).value();
  for (auto& [key, service] : manifest.services) {
    if (service.name.empty()) service.name = key;
  }
  if (auto valid = manifest.validate(); !valid) return unexpected(std::move(valid).error());
  return manifest;
}

error::Expected<Manifest, utils::ReadError> Manifest::from_json(std::string_view text) {
  return utils::from_json<Manifest>(text);
}

Result<void> Manifest::validate() const {
  if (version.empty()) return unexpected(BrindleError::manifest("Manifest version cannot be empty"));
  if (auto names = validate_service_names(); !names) return names;
  for (const auto& [key, service] : services) {
    if (auto r = service.validate(); !r) return r;
  }
  return {};
}

Result<void> Manifest::validate_durations() const {
  for (const auto& [key, service] : services) {
    if (auto r = service.validate_durations(); !r) {
      if (!service.name.empty()) return r;
      // A body's names are filled from their keys later: the key names it.
      Service named = service;
      named.name = key;
      return named.validate_durations();
    }
  }
  return {};
}

Result<void> Manifest::validate_service_names() const {
  std::unordered_set<std::string_view> seen;
  for (const auto& [key, service] : services) {
    const std::string_view name = service.name.empty() ? std::string_view(key) : std::string_view(service.name);
    if (!is_usable_service_name(name)) return unexpected(BrindleError::manifest(invalid_service_name_text(name)));
    if (!seen.insert(name).second) {
      return unexpected(BrindleError::manifest(fmt::format("Duplicate service name '{}'", name)));
    }
  }
  return {};
}

void write_json(utils::JsonWriter& w, const Manifest& m) {
  w.begin_object();
  w.field("version", m.version);
  w.key("services").begin_object();
  for (const auto& [key, service] : m.services) write_json(w.key(key), service);
  w.end_object();
  if (m.source) w.field("source", *m.source);
  if (m.applied_at) w.field("applied_at", utils::format_rfc3339(*m.applied_at));
  w.end_object();
}

std::string Manifest::to_json() const {
  utils::JsonWriter w;
  write_json(w, *this);
  return w.take();
}

}  // namespace brindle::manifest
