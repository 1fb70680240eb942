#pragma once
// The manifest document: a version and the declared services.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "error/error.hpp"
#include "manifest/service.hpp"
#include "utils/time.hpp"
#include "utils/value.hpp"

namespace brindle::manifest {

using ServiceMap = std::unordered_map<std::string, Service>;

struct Manifest {
  std::string version;
  ServiceMap services;
  std::optional<std::string> source;
  std::optional<utils::Timestamp> applied_at;

  // JSON, else YAML; names filled from the map keys; validated.
  static Result<Manifest> from_string(std::string_view text);
  // The JSON reader alone, without the YAML attempt and without validation
  // (API bodies, the stored history). The error carries the failing value's
  // key path separately from its message.
  static error::Expected<Manifest, utils::ReadError> from_json(std::string_view text);

  Result<void> validate() const;

  // Compact JSON.
  std::string to_json() const;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

void write_json(utils::JsonWriter& w, const Manifest& m);

}  // namespace brindle::manifest
