#include "api/default_origins.hpp"

// Set by the build for each of the two libraries made from this file.
#ifndef BRINDLE_DEVELOPMENT_ORIGIN
#error "BRINDLE_DEVELOPMENT_ORIGIN must be 0 or 1"
#endif

namespace brindle::api {

std::vector<std::string> default_allowed_origins() {
  std::vector<std::string> origins{std::string(kWebViewOrigin)};
  if (BRINDLE_DEVELOPMENT_ORIGIN) origins.emplace_back(kDevelopmentOrigin);
  origins.emplace_back("http://localhost:7333");
  origins.emplace_back("http://127.0.0.1:7333");
  return origins;
}

}  // namespace brindle::api
