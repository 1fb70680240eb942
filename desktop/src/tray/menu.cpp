/*
 * Turns a run mode into a list of menu entries and turns a chosen entry's id back into a command,
 * touching no toolkit. Both directions use the same id constants, so an entry built by tray_menu
 * is understood by tray_command when its id comes back from the indicator. The registry keeps the
 * last menu stored under each id, which lets a caller compare modes before it rebuilds.
 */
#include "tray/menu.hpp"

#include <array>
#include <utility>

namespace brindle::desktop::tray {
namespace {

using service_mode::ServiceMode;

MenuEntry item(std::string_view id, std::string_view label, bool enabled = true) {
  return MenuEntry{.kind = EntryKind::Item, .id = std::string(id), .label = std::string(label), .enabled = enabled};
}

MenuEntry separator() { return MenuEntry{.kind = EntryKind::Separator, .id = {}, .label = {}, .enabled = true}; }

struct CommandId {
  std::string_view id;
  TrayCommand command;
};

// An id missing here is a menu item that does nothing when chosen. The mode line is left out on
// purpose: it is a disabled label, not a command.
constexpr std::array<CommandId, 6> kCommands = {{
    {kShowWindowId, TrayCommand::ShowWindow},
    {kInstallServiceId, TrayCommand::InstallService},
    {kUninstallServiceId, TrayCommand::UninstallService},
    {kStopServiceId, TrayCommand::StopService},
    {kStartServiceId, TrayCommand::StartService},
    {kCheckUpdatesId, TrayCommand::CheckUpdates},
}};

}  // namespace

std::string tray_tooltip(ServiceMode mode) {
  return "Brindle - " + std::string(service_mode::service_mode_name(mode)) + " mode";
}

TrayMenu tray_menu(ServiceMode mode) {
  TrayMenu menu{.mode = mode, .entries = {}, .tooltip = tray_tooltip(mode)};
  auto& entries = menu.entries;
  const bool external = mode == ServiceMode::External;
  // The first entry states the mode and is disabled, so it reads as a heading. With the three
  // service items of external mode the list comes to 1+1+3+1+2+1+1 = 10 entries; embedded mode has
  // one service item, hence 8.
  entries.push_back(item(kModeIndicatorId, external ? kExternalModeLabel : kEmbeddedModeLabel, false));
  entries.push_back(separator());
  if (external) {
    entries.push_back(item(kStartServiceId, kStartServiceLabel));
    entries.push_back(item(kStopServiceId, kStopServiceLabel));
    entries.push_back(item(kUninstallServiceId, kUninstallServiceLabel));
  } else {
    entries.push_back(item(kInstallServiceId, kInstallServiceLabel));
  }
  entries.push_back(separator());
  entries.push_back(item(kShowWindowId, kShowWindowLabel));
  entries.push_back(item(kCheckUpdatesId, kCheckUpdatesLabel));
  entries.push_back(separator());
  // Quit is a kind of its own with no id, so it never reaches tray_command as one of the table's
  // commands.
  entries.push_back(MenuEntry{.kind = EntryKind::Quit, .id = {}, .label = std::string(kQuitLabel), .enabled = true});
  return menu;
}

std::optional<TrayCommand> tray_command(std::string_view id) {
  for (const auto& entry : kCommands) {
    if (entry.id == id) return entry.command;
  }
  return std::nullopt;
}

// Press and release arrive as separate states, so accepting the release alone makes one click show
// the window once.
bool icon_event_shows_window(const TrayIconEvent& event) {
  return event.kind == TrayIconEvent::Kind::Click && event.button == TrayIconEvent::Button::Left &&
         event.state == TrayIconEvent::ButtonState::Up;
}

std::string TrayRegistry::add(TrayMenu menu) {
  // The counter only grows, so an id is not handed out twice and emplace always inserts.
  std::string id = "tray-" + std::to_string(next_++);
  trays_.emplace(id, std::move(menu));
  return id;
}

bool TrayRegistry::replace(std::string_view id, TrayMenu menu) {
  auto it = trays_.find(id);
  if (it == trays_.end()) return false;
  it->second = std::move(menu);
  return true;
}

// The pointer refers to the stored menu itself: a later replace of the same id changes what it
// points to.
const TrayMenu* TrayRegistry::find(std::string_view id) const {
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : &it->second;
}

}  // namespace brindle::desktop::tray
