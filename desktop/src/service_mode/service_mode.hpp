#pragma once
// The run mode: the engine inside this process, or the engine daemon.
#include <string_view>

namespace brindle::desktop::service_mode {

enum class ServiceMode { Embedded, External };

// "embedded", "external".
constexpr std::string_view service_mode_name(ServiceMode mode) {
  return mode == ServiceMode::Embedded ? "embedded" : "external";
}

}  // namespace brindle::desktop::service_mode
