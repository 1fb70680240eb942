#include "api/default_origins.hpp"

#include <fmt/format.h>

namespace brindle::api {

std::vector<std::string> default_allowed_origins(std::uint16_t api_port, bool development_origin) {
  std::vector<std::string> origins{std::string(kWebViewOrigin)};
  origins.push_back(fmt::format("http://127.0.0.1:{}", api_port));
  origins.push_back(fmt::format("http://localhost:{}", api_port));
  origins.push_back(fmt::format("http://[::1]:{}", api_port));
  if (development_origin) origins.emplace_back(kDevelopmentOrigin);
  return origins;
}

}  // namespace brindle::api
