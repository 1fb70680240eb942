#pragma once
// The menu and tray kinds: menus, items and trays that the page makes,
// kept as resources of its web view (a reload removes them), shown as GTK
// menus, menu bars above the web view and indicators of their own. The
// application's own tray, menu and window are never among them.
#include <optional>
#include <string>
#include <string_view>

#include "shell/commands.hpp"

namespace brindle::desktop::shell {

// "<command> is not supported on Linux": concepts the indicator protocol
// and GTK lack (template icons, a menu on the left click only, another
// system's application menus).
inline constexpr std::string_view kNotSupportedOnLinux = "{} is not supported on Linux";
inline constexpr std::string_view kInvalidAccelerator = "invalid accelerator: {}";
inline constexpr std::string_view kUnsafeIconDirectory = "unsafe icon directory: {}";
inline constexpr std::string_view kNotAMenu = "resource id {} is not a menu";
inline constexpr std::string_view kNotACheckItem = "resource id {} is not a check item";
inline constexpr std::string_view kTrayIdTaken = "tray id {} is taken";
inline constexpr std::string_view kExpectedItemKind = "expected one of Menu, Submenu, MenuItem, Check, Icon, Predefined";
inline constexpr std::string_view kExpectedPredefined =
    "expected one of Separator, Copy, Cut, Paste, SelectAll, Undo, Redo, Minimize, Maximize, Fullscreen, "
    "CloseWindow, Quit, About";
inline constexpr std::string_view kExpectedResourceIds = "expected a resource id or a list of them";
inline constexpr std::string_view kExpectedPoint = "expected {x, y}";
// The event a chosen normal item sends to its page: {id}.
inline constexpr std::string_view kMenuEvent = "menu-event";

// "Ctrl+Shift+K" as GTK's accelerator text ("<Control><Shift>k"); nothing
// for an unknown modifier or key.
std::optional<std::string> gtk_accelerator(std::string_view text);

// plugin:menu|... and plugin:tray|...
shell::CommandTable menu_and_tray_commands();

}  // namespace brindle::desktop::shell
