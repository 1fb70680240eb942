#pragma once
// The image kind: images the page makes from RGBA bytes, from encoded
// bytes (PNG, JPEG, ICO) or from a file in the file-system scope, kept as
// resources of the calling web view and read back as RGBA (gdk-pixbuf). A
// file that cannot be read answers as the file-system kind does.
#include <string_view>

#include "shell/app.hpp"
#include "shell/commands.hpp"
#include "shell/resources.hpp"

namespace brindle::desktop::shell {

inline constexpr std::string_view kExpectedRgbaLength = "expected width × height × 4 bytes";
inline constexpr std::string_view kExpectedPositive = "expected a positive integer";

CommandTable image_commands();

// The image resource `rid` of a web view as an icon (the menu and tray
// kinds take their icons so).
ShellResult<Icon> icon_of_image(const ResourceTable& table, std::uint64_t rid);

}  // namespace brindle::desktop::shell
