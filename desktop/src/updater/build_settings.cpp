#include "updater/build_settings.hpp"

#include <cstdlib>

namespace brindle::desktop::updater {

BuildUpdateSettings build_update_settings() {
  BuildUpdateSettings settings;
  settings.public_key = BRINDLE_UPDATE_PUBKEY;
#if BRINDLE_UPDATE_TEST_BUILD
  // The tests' update server listens on a port chosen when it starts.
  const char* host = std::getenv("BRINDLE_TEST_UPDATE_HOST");
  settings.allow_loopback_http = true;
#else
  // The setting names the host alone; the updater speaks https only.
  const std::string base = std::string_view(BRINDLE_UPDATE_HOST).empty() ? "" : "https://" BRINDLE_UPDATE_HOST;
  const char* host = base.c_str();
#endif
  if (host != nullptr && *host != '\0') settings.endpoint = std::string(host) + std::string(kEndpointPath);
  return settings;
}

}  // namespace brindle::desktop::updater
