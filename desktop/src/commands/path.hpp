#pragma once
// The path kind: text functions over POSIX paths (lexical, the file system
// is never read), and the base directories.
#include <string>
#include <string_view>
#include <vector>

#include "shell/commands.hpp"

namespace brindle::desktop::shell {

std::string path_basename(std::string_view path, std::string_view ext);
std::string path_dirname(std::string_view path);
// Without the dot; "" when the last component has none (".bashrc" too).
std::string path_extname(std::string_view path);
// Joined with "/"; an absolute part starts again from itself.
std::string path_join(const std::vector<std::string>& parts);
// "." and ".." removed lexically; "" becomes ".".
std::string path_normalize(std::string_view path);

// The kind's eight commands; `identifier` names the application's directories.
CommandTable path_commands(std::string identifier);

}  // namespace brindle::desktop::shell
