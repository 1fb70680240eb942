#pragma once
// The tray as data: the menu of each run mode (entries, ids, labels,
// enabled flags, the quit item), its tooltip, the commands its ids name,
// which icon events bring the window back, and the trays kept by id. No
// GTK: the indicator adapter (indicator.hpp) shows what this describes.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service_mode/service_mode.hpp"

namespace brindle::desktop::tray {

inline constexpr std::string_view kModeIndicatorId = "mode_indicator";
inline constexpr std::string_view kInstallServiceId = "install_service";
inline constexpr std::string_view kStartServiceId = "start_service";
inline constexpr std::string_view kStopServiceId = "stop_service";
inline constexpr std::string_view kUninstallServiceId = "uninstall_service";
inline constexpr std::string_view kShowWindowId = "show_window";
inline constexpr std::string_view kCheckUpdatesId = "check_updates";

// U+26A1 and U+1F517, without a variation selector.
inline constexpr std::string_view kEmbeddedModeLabel = "Mode: Embedded \u26A1";
inline constexpr std::string_view kExternalModeLabel = "Mode: External \U0001F517";
inline constexpr std::string_view kInstallServiceLabel = "Install as Service";
inline constexpr std::string_view kStartServiceLabel = "Start Service";
inline constexpr std::string_view kStopServiceLabel = "Stop Service";
inline constexpr std::string_view kUninstallServiceLabel = "Uninstall Service";
inline constexpr std::string_view kShowWindowLabel = "Show Window";
inline constexpr std::string_view kCheckUpdatesLabel = "Check for Updates";
inline constexpr std::string_view kQuitLabel = "Quit";

enum class EntryKind { Item, Separator, Quit };

struct MenuEntry {
  EntryKind kind = EntryKind::Item;
  std::string id;  // items only
  std::string label;
  bool enabled = true;

  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

struct TrayMenu {
  service_mode::ServiceMode mode = service_mode::ServiceMode::Embedded;
  std::vector<MenuEntry> entries;
  std::string tooltip;

  friend bool operator==(const TrayMenu&, const TrayMenu&) = default;
};

// "Brindle - embedded mode", "Brindle - external mode".
std::string tray_tooltip(service_mode::ServiceMode mode);

// The menu and tooltip of a mode: 8 entries embedded, 10 external, the
// standard quit item last.
TrayMenu tray_menu(service_mode::ServiceMode mode);

enum class TrayCommand { ShowWindow, InstallService, UninstallService, StopService, StartService, CheckUpdates };

// The command of a menu id, compared as the whole exact text; nothing for
// `mode_indicator` and for every id outside the menus.
std::optional<TrayCommand> tray_command(std::string_view id);

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
};

// Only a left click whose button has been released.
bool icon_event_shows_window(const TrayIconEvent& event);

// The trays of the application by id (main thread only). Ids are given
// here ("tray-1", "tray-2", ...), never chosen by the caller.
class TrayRegistry {
 public:
  std::string add(TrayMenu menu);
  // False when no tray has that id.
  bool replace(std::string_view id, TrayMenu menu);
  const TrayMenu* find(std::string_view id) const;

 private:
  std::map<std::string, TrayMenu, std::less<>> trays_;
  std::size_t next_ = 1;
};

}  // namespace brindle::desktop::tray
