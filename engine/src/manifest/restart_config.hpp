#pragma once
// A service's restart policy. The durations stay text: only validation
// parses them.
#include <cstdint>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace brindle::utils {
class JsonWriter;
}

namespace brindle::manifest {

enum class RestartMode { Never, Limited, Always };

// "never", "limited", "always".
std::string_view restart_mode_text(RestartMode mode);
// "Never", "Limited", "Always".
std::string_view restart_mode_debug(RestartMode mode);

std::string default_restart_delay();
std::string default_restart_max_delay();

struct RestartConfig {
  RestartMode mode = RestartMode::Limited;
  std::uint32_t attempts = 3;
  std::string delay = default_restart_delay();
  std::string max_delay = default_restart_max_delay();

  // Both durations must parse; nothing else is checked.
  Result<void> validate() const;

  friend bool operator==(const RestartConfig&, const RestartConfig&) = default;
};

void write_json(utils::JsonWriter& w, const RestartConfig& r);

}  // namespace brindle::manifest
