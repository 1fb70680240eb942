#pragma once
// The browser origins the API admits when none are configured. The one
// source that defines them is compiled twice: with the user interface's
// development server (the ordinary build's programs and tests) and without
// it (the packaged programs); each program links one of the two.
#include <string>
#include <string_view>
#include <vector>

namespace brindle::api {

// The desktop shell's web view: the scheme "brindle" that it registers.
inline constexpr std::string_view kWebViewOrigin = "brindle://localhost";
// The user interface's development server.
inline constexpr std::string_view kDevelopmentOrigin = "http://localhost:4000";

// The web view, the development server (where this program admits it) and
// the API's own reference page. No other localhost port: the engine's
// static sites run there.
std::vector<std::string> default_allowed_origins();

}  // namespace brindle::api
