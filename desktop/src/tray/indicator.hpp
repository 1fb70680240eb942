#pragma once
// The Linux adapter of the tray: one indicator per tray id on
// libayatana-appindicator3 (StatusNotifierItem over D-Bus, the menu through
// dbusmenu). It shows the icon and the menu only: no tooltip, no events of
// the icon itself, and the quit item left out. Main thread only; GTK stays
// in the .cpp file.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "tray/menu.hpp"

namespace brindle::desktop::tray {

// Called with the id of the chosen item.
using MenuChoice = std::function<void(std::string_view id)>;

// The icon written as `<icon_dir>/<tray_id>.png` (the directory made 0700),
// the indicator made with `menu` and shown. Kept for the rest of the run.
shell::ShellResult<void> show_indicator(const std::string& tray_id, const TrayMenu& menu, const shell::Icon& icon,
                                        const std::filesystem::path& icon_dir, MenuChoice on_choice);

// The icon written as `<dir>/<name>.png` (the directory made 0700),
// renamed into place; its path.
shell::ShellResult<std::string> write_tray_icon(const shell::Icon& icon, const std::filesystem::path& dir,
                                                const std::string& name);

// The shown menu of that tray replaced by `menu`.
shell::ShellResult<void> replace_indicator_menu(std::string_view tray_id, const TrayMenu& menu);

}  // namespace brindle::desktop::tray
