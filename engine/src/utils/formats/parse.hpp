#pragma once
// Reading a record from text that may be JSON or YAML: JSON first; when that
// fails anywhere, the same text as one YAML document, whose error is the one
// reported.
#include <string_view>

#include "error/error.hpp"
#include "utils/formats/decode.hpp"
#include "utils/formats/json_reader.hpp"
#include "utils/formats/yaml_reader.hpp"

namespace brindle::utils {

inline constexpr std::string_view kJsonOrYamlFailed = "Failed to parse as JSON or YAML: ";

// Strict JSON only: no YAML attempt.
template <class T>
error::Expected<T, ReadError> from_json(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return error::unexpected(std::move(value).error());
  return from_value<T>(*value, Format::Json);
}

template <class T>
error::Expected<T, ReadError> from_yaml(std::string_view text) {
  auto value = parse_yaml(text);
  if (!value) return error::unexpected(std::move(value).error());
  return from_value<T>(*value, Format::Yaml);
}

template <class T>
Result<T> parse_json_or_yaml(std::string_view text) {
  if (auto json = from_json<T>(text)) return std::move(json).value();
  auto yaml = from_yaml<T>(text);
  if (yaml) return std::move(yaml).value();
  return unexpected(BrindleError::manifest(std::string(kJsonOrYamlFailed) + yaml.error().to_string()));
}

}  // namespace brindle::utils
