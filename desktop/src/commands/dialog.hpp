#pragma once
// The dialog kind: message boxes through the dialog layer and the native
// file chooser. A path the user chooses is only an answer: it widens no
// scope, so the page still reaches only what the file-system scope grants.
#include <string_view>

#include "shell/commands.hpp"

namespace brindle::desktop::shell {

inline constexpr std::string_view kExpectedMessageKind = "expected one of info, warning, error";
inline constexpr std::string_view kExpectedFilters = "expected a list of {name, extensions}";

CommandTable dialog_commands();

}  // namespace brindle::desktop::shell
