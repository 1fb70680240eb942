#pragma once
// The application's own commands, as run registers them with the window
// shell: five exact names, each call in two debug spans of target app_lib
// ("ipc::request::handler" marks the dispatch, "ipc::request::run" encloses
// each step of the body).
#include <string_view>

#include "shell/commands.hpp"

namespace brindle::desktop::app {

inline constexpr std::string_view kSpanTarget = "app_lib";
inline constexpr std::string_view kHandlerSpan = "ipc::request::handler";
inline constexpr std::string_view kRunSpan = "ipc::request::run";

shell::CommandTable command_table();

}  // namespace brindle::desktop::app
