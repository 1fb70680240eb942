// The tray's menus, tooltips, id table and icon events as data.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tray/menu.hpp"

namespace brindle::desktop::tray {
namespace {

using service_mode::ServiceMode;
using Event = TrayIconEvent;

// Builds an expected entry. `enabled` is true unless given, as only the mode indicator in the
// expected menus is disabled.
MenuEntry item(std::string id, std::string label, bool enabled = true) {
  return {.kind = EntryKind::Item, .id = std::move(id), .label = std::move(label), .enabled = enabled};
}
const MenuEntry kSeparator{.kind = EntryKind::Separator, .id = {}, .label = {}, .enabled = true};
// Quit is told apart by its kind and has an empty id, so it is not looked up through tray_command.
const MenuEntry kQuit{.kind = EntryKind::Quit, .id = {}, .label = "Quit", .enabled = true};

// The expected labels and tooltips are spelled out here instead of taken from the menu's own
// constants, so a changed text or order fails the test. The signs are written as UTF-8 bytes.
TEST(TrayMenu, EachModeGivesItsEntriesInOrderAndItsTooltip) {
  struct Case {
    ServiceMode mode;
    std::vector<MenuEntry> entries;
    std::string tooltip;
  };
  const std::vector<Case> cases = {
      {ServiceMode::Embedded,
       {item("mode_indicator", "Mode: Embedded \xE2\x9A\xA1", false), kSeparator,
        item("install_service", "Install as Service"), kSeparator, item("show_window", "Show Window"),
        item("check_updates", "Check for Updates"), kSeparator, kQuit},
       "Brindle - embedded mode"},
      {ServiceMode::External,
       {item("mode_indicator", "Mode: External \xF0\x9F\x94\x97", false), kSeparator,
        item("start_service", "Start Service"), item("stop_service", "Stop Service"),
        item("uninstall_service", "Uninstall Service"), kSeparator, item("show_window", "Show Window"),
        item("check_updates", "Check for Updates"), kSeparator, kQuit},
       "Brindle - external mode"},
  };
  for (const auto& c : cases) {
    const auto menu = tray_menu(c.mode);
    EXPECT_EQ(menu.mode, c.mode);
    EXPECT_EQ(menu.entries, c.entries) << service_mode::service_mode_name(c.mode);
    EXPECT_EQ(menu.tooltip, c.tooltip);
  }
  EXPECT_EQ(tray_menu(ServiceMode::Embedded).entries.size(), 8u);
  EXPECT_EQ(tray_menu(ServiceMode::External).entries.size(), 10u);
  // No variation selector after either sign.
  EXPECT_EQ(kEmbeddedModeLabel.size(), 18u);
  // "Mode: External " is 15 bytes and its sign 4, which makes 19; the embedded label is 15 and 3.
  // A variation selector would add 3 more bytes, hard to spot in an editor.
  EXPECT_EQ(kExternalModeLabel.size(), 19u);
}

// The lookup has to be exact: another case, a space at either end or a missing last letter names
// no command. Neither does "mode_indicator", although it is the id of a menu entry.
TEST(TrayMenu, OnlyTheMenusExactIdsNameACommand) {
  struct Case {
    std::string id;
    std::optional<TrayCommand> command;
  };
  const std::vector<Case> cases = {
      {"show_window", TrayCommand::ShowWindow},
      {"install_service", TrayCommand::InstallService},
      {"uninstall_service", TrayCommand::UninstallService},
      {"stop_service", TrayCommand::StopService},
      {"start_service", TrayCommand::StartService},
      {"check_updates", TrayCommand::CheckUpdates},
      {"mode_indicator", std::nullopt},
      {"Show_window", std::nullopt},
      {"show_window ", std::nullopt},
      {" show_window", std::nullopt},
      {"show_windo", std::nullopt},
      {"quit", std::nullopt},
      {"", std::nullopt},
  };
  // The quotes in the message make a leading or trailing space visible in a failure.
  for (const auto& c : cases) EXPECT_EQ(tray_command(c.id), c.command) << "'" << c.id << "'";
}

// The first three click rows change one thing at a time from the accepted event: the state, then
// the button. The double click matters too, as it must not show the window by itself.
TEST(TrayMenu, OnlyAReleasedLeftClickShowsTheWindow) {
  using K = Event::Kind;
  using B = Event::Button;
  using S = Event::ButtonState;
  struct Case {
    Event event;
    bool shows;
  };
  const std::vector<Case> cases = {
      {{K::Click, B::Left, S::Up}, true},       {{K::Click, B::Left, S::Down}, false},
      {{K::Click, B::Right, S::Up}, false},     {{K::Click, B::Middle, S::Up}, false},
      {{K::DoubleClick, B::Left, S::Up}, false}, {{K::Enter}, false},
      {{K::Move}, false},                        {{K::Leave}, false},
  };
  // Events are reported by their index in the table, so a new row in the middle shifts the case
  // numbers after it.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(icon_event_shows_window(cases[i].event), cases[i].shows) << "case " << i;
  }
}

// Both trays start with equal menus, so the ids can differ only because the registry hands out a
// new one per call, not because of the content.
TEST(TrayMenu, TheRegistryGivesIdsAndReplacesOnlyKnownTrays) {
  TrayRegistry registry;
  const auto first = registry.add(tray_menu(ServiceMode::Embedded));
  const auto second = registry.add(tray_menu(ServiceMode::Embedded));
  EXPECT_NE(first, second);
  EXPECT_TRUE(registry.replace(first, tray_menu(ServiceMode::External)));
  // This has to be an ASSERT, because the next line dereferences the pointer that find returns.
  ASSERT_NE(registry.find(first), nullptr);
  EXPECT_EQ(registry.find(first)->mode, ServiceMode::External);
  // The second tray must keep its own menu when the first is replaced.
  EXPECT_EQ(registry.find(second)->mode, ServiceMode::Embedded);
  // Replacing under an unknown id must report false and must not add a tray, which the find below
  // confirms.
  EXPECT_FALSE(registry.replace("tray-x", tray_menu(ServiceMode::External)));
  EXPECT_EQ(registry.find("tray-x"), nullptr);
}

}  // namespace
}  // namespace brindle::desktop::tray
