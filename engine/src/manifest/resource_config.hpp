#pragma once
// Resource limits declared for a service: recorded and written back, never
// applied or compared.
#include <optional>
#include <string>

namespace brindle::utils {
class JsonWriter;
}

namespace brindle::manifest {

struct ResourceConfig {
  std::optional<std::string> memory;
  std::optional<float> cpu;
  std::optional<std::string> disk;

  friend bool operator==(const ResourceConfig&, const ResourceConfig&) = default;
};

void write_json(utils::JsonWriter& w, const ResourceConfig& r);

}  // namespace brindle::manifest
