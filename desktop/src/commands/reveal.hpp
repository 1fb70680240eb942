#pragma once
// The opener's reveal_item_in_dir: the file manager shows the item, through
// org.freedesktop.FileManager1.ShowItems on the session bus when a name owns
// it, else xdg-open opens the item's directory. The path has passed the
// file-system scope before the command runs.
#include <string_view>

#include "shell/commands.hpp"

namespace brindle::desktop::shell {

// "path does not exist: <path>"
inline constexpr std::string_view kPathDoesNotExist = "path does not exist: {}";
inline constexpr std::string_view kFileManagerName = "org.freedesktop.FileManager1";
inline constexpr std::string_view kFileManagerPath = "/org/freedesktop/FileManager1";

CommandTable reveal_commands();

}  // namespace brindle::desktop::shell
