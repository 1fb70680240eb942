#pragma once
// The window and web-view kinds: queries of the window "main" and its web
// view on the main thread (GTK and GDK), one toggle each. Positions and
// sizes are physical pixels (GTK's logical ones times the scale factor).
#include <string_view>

#include "shell/commands.hpp"

namespace brindle::desktop::shell {

// "window not found: <label>"
inline constexpr std::string_view kWindowNotFound = "window not found: {}";
inline constexpr std::string_view kDevtoolsDisabled = "developer tools are disabled in this build";

CommandTable window_commands();
CommandTable webview_commands();

}  // namespace brindle::desktop::shell
