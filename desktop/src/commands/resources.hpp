#pragma once
// The resources kind: a page closes one of its web view's resources
// (shell/resources.hpp) by id.
#include "shell/commands.hpp"

namespace brindle::desktop::shell {

// plugin:resources|close {rid}.
CommandTable resources_commands();

}  // namespace brindle::desktop::shell
