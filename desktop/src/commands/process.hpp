#pragma once
// The process kind: the page ends or restarts the application. Neither
// passes through the graceful shutdown: the embedded services run on and
// the next engine adopts them; after a restart the new image reaps the
// children it inherits (services' relays, helpers) when they end.
#include <functional>
#include <string>
#include <string_view>

#include "shell/commands.hpp"

namespace brindle::desktop::shell {

inline constexpr std::string_view kExpectedExitCode = "expected an integer from 0 to 255";

// Restarts the application; returns only on failure, with the reason.
using RestartApplication = std::function<std::string()>;

// The restart is the application's (app/update_check.hpp).
shell::CommandTable process_commands(RestartApplication restart_application);

}  // namespace brindle::desktop::shell
