#pragma once
// The browser origins the API admits when none are configured.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::api {

// The desktop shell's web view: the scheme "brindle" that it registers.
inline constexpr std::string_view kWebViewOrigin = "brindle://localhost";
// The user interface's development server; admitted only when asked for.
inline constexpr std::string_view kDevelopmentOrigin = "http://localhost:4000";

// The web view and the API's own reference page under each loopback name of
// the port the API bound (it holds 127.0.0.1 and [::1] there, so no other
// program can serve a page under any of them), then the development server
// when `development_origin`. No other loopback port: the engine's static
// sites, and whatever another user runs, live there.
std::vector<std::string> default_allowed_origins(std::uint16_t api_port, bool development_origin = false);

}  // namespace brindle::api
