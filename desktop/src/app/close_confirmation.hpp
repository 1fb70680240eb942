#pragma once
// The task a close request of a window starts: a Yes/No confirmation, and
// on Yes the graceful shutdown. Each request asks on its own.
#include <string_view>

#include "runtime/task.hpp"
#include "shell/app.hpp"

namespace brindle::desktop::app {

inline constexpr std::string_view kConfirmExitTitle = "Confirm Exit";
inline constexpr std::string_view kConfirmExitMessage =
    "Are you sure you want to close Brindle? This will stop all running services.";

runtime::Task<void> close_confirmation(shell::WindowHandle window);

}  // namespace brindle::desktop::app
