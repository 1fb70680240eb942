#pragma once
// The task a close request of a window starts: a Yes/No confirmation, and
// on Yes the graceful shutdown (the start-up and shutdown work fills it;
// until then the window simply stays).
#include "runtime/task.hpp"
#include "shell/app.hpp"

namespace brindle::desktop::lib {

runtime::Task<void> close_confirmation(shell::WindowHandle window);

}  // namespace brindle::desktop::lib
