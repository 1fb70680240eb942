/*
 * Connects the tray model to the indicator and to the application's actions. Setup builds the menu
 * for the current mode, shows it and remembers its id; a later mode change is posted to the main
 * thread, where the remembered tray gets a new menu. Choices come back from the indicator as ids,
 * become commands, and either act on the window at once or start a task. The registry and the
 * remembered id are shared without a lock, so they may be touched on the main thread only.
 */
#include "tray/tray.hpp"

#include <optional>
#include <string>

#include "runtime/runtime.hpp"
#include "shell/instance_directory.hpp"
#include "shell/main_thread.hpp"
#include "shell/test_hooks.hpp"
#include "tray/actions.hpp"
#include "tray/indicator.hpp"
#include "utils/formats/json_writer.hpp"

namespace brindle::desktop::tray {
namespace {

using service_mode::ServiceMode;

// Main thread only: the trays by id, and which of them is the one the
// setup step made.
struct Trays {
  TrayRegistry registry;
  // Empty until the indicator has been shown; a rebuild before that does nothing.
  std::optional<std::string> application_tray;
};

Trays& trays() {
  // Created on first use and never deleted, so no destructor runs at exit while a late callback
  // could still reach it.
  static auto* all = new Trays();
  return *all;
}

std::string_view kind_name(EntryKind kind) {
  switch (kind) {
    case EntryKind::Item: return "item";
    case EntryKind::Separator: return "separator";
    case EntryKind::Quit: return "quit";
  }
  return "item";
}

// Test build: the tray's model each time it is shown.
void record_menu(const std::string& id, const TrayMenu& menu) {
  auto* hooks = shell::test_hooks();
  if (hooks == nullptr) return;
  utils::JsonWriter line;
  line.begin_object().field("tray", id).field("tooltip", menu.tooltip).key("entries").begin_array();
  for (const auto& entry : menu.entries) {
    line.begin_object().field("kind", kind_name(entry.kind));
    if (entry.kind == EntryKind::Item) line.field("id", entry.id);
    // A separator is recorded with its kind alone, and quit with label and enabled flag but no id.
    if (entry.kind != EntryKind::Separator) line.field("label", entry.label).field("enabled", entry.enabled);
    line.end_object();
  }
  line.end_array().end_object();
  hooks->record("tray", line.take());
}

void show_and_focus_main(const shell::AppHandle& app) {
  auto window = app.get_webview_window("main");
  if (!window) return;
  // Separate requests: a failed show still asks for the focus.
  (void)window->show();
  (void)window->set_focus();
}

}  // namespace

shell::ShellResult<void> setup_system_tray(const shell::AppHandle& app, TrayApplication application) {
  const ServiceMode mode = application.run_mode(app);
  auto menu = tray_menu(mode);
  auto& all = trays();
  auto id = all.registry.add(menu);
  const auto icon_dir = shell::instance_directory(app.context().identifier) / "tray";
  // The callback outlives this call, so it holds its own copies of the handle and the hooks.
  auto shown = show_indicator(id, menu, app.context().icon, icon_dir,
                              [app, application](std::string_view chosen) { handle_tray_menu_event(app, application, chosen); });
  if (!shown) return shown;
  // Set only after the indicator is up, so a failed setup leaves nothing for a rebuild to act on.
  all.application_tray = id;
  record_menu(id, menu);
  return {};
}

void rebuild_tray_for_mode(const shell::AppHandle& app, ServiceMode mode) {
  (void)app;
  // The mode is captured by value because the lambda may run after this function has returned. The
  // comparison with the shown mode is made inside it, on the main thread, so two posts of the same
  // mode rebuild the menu once.
  shell::post_to_main([mode] {
    auto& all = trays();
    if (!all.application_tray) return;
    const auto* shown = all.registry.find(*all.application_tray);
    if (shown == nullptr || shown->mode == mode) return;
    auto menu = tray_menu(mode);
    // The indicator changes first and the registry only on success. After a failure the registry
    // still holds the old mode, so a later call with the same mode tries again instead of being
    // skipped as equal.
    if (!replace_indicator_menu(*all.application_tray, menu)) return;
    all.registry.replace(*all.application_tray, menu);
    record_menu(*all.application_tray, menu);
  });
}

void handle_tray_menu_event(const shell::AppHandle& app, const TrayApplication& application, std::string_view id) {
  // The id becomes an enum value before any task starts, so no task depends on the text behind the
  // view.
  const auto command = tray_command(id);
  if (!command) return;
  auto& rt = app.runtime();
  switch (*command) {
    case TrayCommand::ShowWindow: show_and_focus_main(app); break;
    case TrayCommand::InstallService: rt.spawn(install_action(app, application)); break;
    case TrayCommand::UninstallService: rt.spawn(uninstall_action(app)); break;
    case TrayCommand::StopService: rt.spawn(stop_action(app)); break;
    case TrayCommand::StartService: rt.spawn(start_action(app)); break;
    case TrayCommand::CheckUpdates: rt.spawn(application.update_check(app, true)); break;
  }
}

void handle_tray_icon_event(const shell::AppHandle& app, const TrayIconEvent& event) {
  if (icon_event_shows_window(event)) show_and_focus_main(app);
}

}  // namespace brindle::desktop::tray
