#pragma once
// The application's tray: built once by the setup step from the mode in
// ServiceModeState, rebuilt when the start-up task stores another mode,
// and its two handlers (menu choices and icon events).
#include <functional>
#include <string_view>

#include "runtime/task.hpp"
#include "service_mode/service_mode.hpp"
#include "shell/app.hpp"
#include "tray/menu.hpp"

namespace brindle::desktop::tray {

// What the tray needs of the application (its engine, console and
// restart), given by the application's setup hooks (app/tray_application.hpp).
struct TrayApplication {
  // The mode in ServiceModeState, read under the state's lock (blocking);
  // Embedded when there is none.
  std::function<service_mode::ServiceMode(const shell::AppHandle&)> run_mode;
  // The hand-over's first two steps: the embedded engine's loops stopped
  // (its services run on), the embedded API's listener closed.
  std::function<runtime::Task<void>(shell::AppHandle)> stop_embedded_loops;
  std::function<runtime::Task<void>(shell::AppHandle)> close_embedded_api;
  // The restart; returns only when it failed, its line printed.
  std::function<void()> restart;
  // The update check, interactive from the menu.
  std::function<runtime::Task<void>(shell::AppHandle, bool interactive)> update_check;
};

// The setup step's tray hook (main thread): the mode read under the state's
// lock (blocking; released before the menu is built), the menu and the
// indicator. Any failure is returned unchanged and no tray is shown.
shell::ShellResult<void> setup_system_tray(const shell::AppHandle& app, TrayApplication application);

// The mode-stored hook: posts to the main thread a rebuild that replaces
// the menu and tooltip when `mode` differs from the shown menu's.
void rebuild_tray_for_mode(const shell::AppHandle& app, service_mode::ServiceMode mode);

// Main thread. Ids outside the menus (another case, a trailing blank,
// `mode_indicator`) do nothing; the actions and the update check run as
// detached tasks.
void handle_tray_menu_event(const shell::AppHandle& app, const TrayApplication& application, std::string_view id);

// Main thread (the Linux indicator reports no icon events).
void handle_tray_icon_event(const shell::AppHandle& app, const TrayIconEvent& event);

}  // namespace brindle::desktop::tray
