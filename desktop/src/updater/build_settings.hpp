#pragma once
// The update host and key a desktop program was built with. Two libraries
// define build_update_settings: brindle_desktop_update_settings from the
// CMake cache settings BRINDLE_UPDATE_HOST and BRINDLE_UPDATE_PUBKEY (none
// committed: a build without a host has no endpoint, so no updater), and
// brindle_desktop_update_settings_test for the test program (the fixture key,
// the host from BRINDLE_TEST_UPDATE_HOST, plain http to loopback allowed).
#include <optional>
#include <string>
#include <string_view>

namespace brindle::desktop::updater {

inline constexpr std::string_view kEndpointPath = "/brindleapp/desktop/{{target}}_{{arch}}/latest.json";

struct BuildUpdateSettings {
  std::optional<std::string> endpoint;
  std::string public_key;
  bool allow_loopback_http = false;
};

BuildUpdateSettings build_update_settings();

}  // namespace brindle::desktop::updater
