#pragma once
// The application context as the window shell reads it.
#include "shell/app.hpp"

namespace brindle::desktop::app {

// The configuration's window, identifier and icon, the authority and the
// asset table, made into the shell's context. Runs on the context thread.
shell::ShellResult<shell::ShellContext> build_shell_context();

}  // namespace brindle::desktop::app
