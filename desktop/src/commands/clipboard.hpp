#pragma once
// The clipboard-manager kind: the clipboard's text, read on the main
// thread without blocking it (GTK asks the owner and answers later).
#include "shell/commands.hpp"

namespace brindle::desktop::shell {

CommandTable clipboard_commands();

}  // namespace brindle::desktop::shell
