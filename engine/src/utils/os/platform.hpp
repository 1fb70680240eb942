#pragma once
// The identity of the machine the engine runs on, for choosing platform
// variants of a service.
#include <string>

namespace brindle::utils {

struct Platform {
  std::string os;
  std::string arch;

  // The engine is built for Linux on x86-64 only: nothing is probed.
  static Platform detect() { return Platform{"linux", "amd64"}; }
  // "os-arch", the combined platform key.
  std::string as_string() const { return os + "-" + arch; }

  friend bool operator==(const Platform&, const Platform&) = default;
};

}  // namespace brindle::utils
