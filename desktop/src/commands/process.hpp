#pragma once
// The process kind: the page ends or restarts the application. Neither
// passes through the graceful shutdown: the embedded services run on and
// the next engine adopts them; after a restart the new image reaps the
// children it inherits (services' relays, helpers) when they end.
#include <string_view>

#include "shell/commands.hpp"

namespace brindle::desktop::lib {

inline constexpr std::string_view kExpectedExitCode = "expected an integer from 0 to 255";

shell::CommandTable process_commands();

}  // namespace brindle::desktop::lib
