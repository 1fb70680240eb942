#pragma once
// Per-service overrides: what this installation adds to or replaces in the
// environment and arguments of a binary service, kept apart from the
// manifest.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error/expected.hpp"
#include "manifest/service.hpp"
#include "utils/formats/value.hpp"

namespace brindle::utils {
class JsonWriter;
}

namespace brindle::manifest {

enum class MergeStrategy {
  Merge,    // environment: override entries win; arguments: appended
  Replace,  // the override's value alone, even when empty
};

// "merge" or "replace".
std::string_view merge_strategy_text(MergeStrategy strategy);

struct ServiceOverride {
  StringMap env;
  MergeStrategy env_merge_strategy = MergeStrategy::Merge;
  std::vector<std::string> args;
  MergeStrategy args_merge_strategy = MergeStrategy::Merge;

  StringMap apply_env(StringMap env) const;
  std::vector<std::string> apply_args(std::vector<std::string> args) const;

  friend bool operator==(const ServiceOverride&, const ServiceOverride&) = default;
};

// Service name (the key in the manifest's services) to its override. The
// JSON form is that map itself.
struct ServiceOverrides {
  std::unordered_map<std::string, ServiceOverride> overrides;

  // The stored document or a request body: strict JSON, a later entry of a
  // service name replacing an earlier one.
  static error::Expected<ServiceOverrides, utils::ReadError> from_json(std::string_view text);
  // Compact JSON, every override with all four keys.
  std::string to_json() const;

  friend bool operator==(const ServiceOverrides&, const ServiceOverrides&) = default;
};

void write_json(utils::JsonWriter& w, const ServiceOverride& o);
void write_json(utils::JsonWriter& w, const ServiceOverrides& o);

}  // namespace brindle::manifest
