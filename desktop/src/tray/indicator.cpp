/*
 * Shows tray icons with GTK menus through the AppIndicator library. Showing one writes its image
 * as a PNG, creates an indicator that finds the image by name, builds the menu and registers the
 * result under the tray's id. A later menu change looks up that entry and sets a newly built menu
 * on it. Clickable items point back to their registry entry, so a choice reaches the handler given
 * when the tray was first shown. The indicator and menu calls belong on GTK's main thread.
 */
#include "tray/indicator.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <map>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "utils/os/private_files.hpp"

namespace brindle::desktop::tray {
namespace {

// Menu items keep plain pointers to this, so its address must not change; the registry therefore
// holds it by unique_ptr.
struct Indicator {
  AppIndicator* indicator = nullptr;
  MenuChoice on_choice;
};

// Never freed: the indicators live as long as the process, as the menu
// handlers they call.
std::map<std::string, std::unique_ptr<Indicator>, std::less<>>& indicators() {
  // std::less<> allows a lookup by string_view without building a string.
  static auto* all = new std::map<std::string, std::unique_ptr<Indicator>, std::less<>>();
  return *all;
}

// One for each clickable item, freed together with its signal handler. The owner is only borrowed.
struct ChosenItem {
  Indicator* owner;
  std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* chosen = static_cast<ChosenItem*>(data);
  // A copy: the handler may replace this very menu.
  const std::string id = chosen->id;
  // Once this call starts, chosen may be gone along with its menu, so it must not be used
  // afterwards.
  chosen->owner->on_choice(id);
}

void free_chosen(gpointer data, GClosure*) { delete static_cast<ChosenItem*>(data); }

// The menu as shown: every entry but the quit item.
GtkWidget* gtk_menu_of(const TrayMenu& menu, Indicator* owner) {
  GtkWidget* shell = gtk_menu_new();
  for (const auto& entry : menu.entries) {
    GtkWidget* widget = nullptr;
    switch (entry.kind) {
      // Goes on to the next entry; a break would reach the append below with a null widget.
      case EntryKind::Quit: continue;
      case EntryKind::Separator: widget = gtk_separator_menu_item_new(); break;
      case EntryKind::Item:
        widget = gtk_menu_item_new_with_label(entry.label.c_str());
        gtk_widget_set_sensitive(widget, entry.enabled ? TRUE : FALSE);
        // The longer connect call is used because it takes a destroy function, which frees the
        // ChosenItem when the widget goes away.
        g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), new ChosenItem{owner, entry.id},
                              free_chosen, GConnectFlags{});
        break;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
  }
  // New GTK 3 widgets start hidden, so without this the menu would have no visible items.
  gtk_widget_show_all(shell);
  return shell;
}

shell::ShellResult<std::string> write_icon_png(const shell::Icon& icon, const std::filesystem::path& dir,
                                               const std::string& name) {
  // Four bytes a pixel: a 32 by 32 icon needs exactly 4096. The check keeps the encoder from
  // reading past the buffer, and the casts come before the multiplication so that it cannot
  // overflow int.
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    return error::unexpected(std::string("the tray icon has no image"));
  }
  if (auto ec = utils::os::create_private_directories(dir)) {
    return error::unexpected(fmt::format("the tray icon's directory {} cannot be made: {}", dir.string(), ec.message()));
  }
  // The pixbuf borrows the pixels without copying, so the icon must outlive it; it is released
  // right after saving. The row length is width times 4, 128 bytes for a width of 32.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                               icon.width * 4, nullptr, nullptr);
  const auto path = dir / (name + ".png");
  // In the same directory as the final name, since a rename can only replace a file within one
  // file system.
  const auto partial = dir / (name + ".png.partial");
  GError* failure = nullptr;
  // Renamed into place: a host that reads the icon never sees half a file.
  const bool saved = gdk_pixbuf_save(pixbuf, partial.c_str(), "png", &failure, nullptr) != FALSE;
  g_object_unref(pixbuf);
  if (!saved) {
    // Copied before the GError that holds the text is freed.
    std::string reason = failure != nullptr ? failure->message : "unknown error";
    if (failure != nullptr) g_error_free(failure);
    return error::unexpected(fmt::format("the tray icon cannot be written to {}: {}", path.string(), reason));
  }
  std::error_code ec;
  // Replaces an icon already there. This overload reports through ec and does not throw.
  std::filesystem::rename(partial, path, ec);
  if (ec) return error::unexpected(fmt::format("the tray icon cannot be written to {}: {}", path.string(), ec.message()));
  return path.string();
}

}  // namespace

shell::ShellResult<void> show_indicator(const std::string& tray_id, const TrayMenu& menu, const shell::Icon& icon,
                                        const std::filesystem::path& icon_dir, MenuChoice on_choice) {
  // Refused before anything is written, so the existing tray keeps its image.
  if (indicators().contains(tray_id)) return error::unexpected(fmt::format("the tray {} exists already", tray_id));
  auto written = write_icon_png(icon, icon_dir, tray_id);
  if (!written) return error::unexpected(std::move(written).error());

  auto owner = std::make_unique<Indicator>();
  owner->on_choice = std::move(on_choice);
  // The icon is named without its extension and searched for in icon_dir: for the id "main" the
  // indicator is "brindle-main" and its picture main.png.
  AppIndicator* indicator = app_indicator_new_with_path(("brindle-" + tray_id).c_str(), tray_id.c_str(),
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
  if (indicator == nullptr) return error::unexpected(std::string("the tray icon could not be created"));
  // The items store this pointer. It stays valid when owner moves into the registry, because only
  // the unique_ptr moves.
  GtkWidget* shown = gtk_menu_of(menu, owner.get());
  app_indicator_set_menu(indicator, GTK_MENU(shown));
  // A new indicator is passive, which means hidden, until its status is set.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  owner->indicator = indicator;
  indicators().emplace(tray_id, std::move(owner));
  return {};
}

shell::ShellResult<std::string> write_tray_icon(const shell::Icon& icon, const std::filesystem::path& dir,
                                                const std::string& name) {
  return write_icon_png(icon, dir, name);
}

// Changes the menu alone: the image stays, and the new items use the same entry, so choices go to
// the handler already registered.
shell::ShellResult<void> replace_indicator_menu(std::string_view tray_id, const TrayMenu& menu) {
  auto it = indicators().find(tray_id);
  if (it == indicators().end()) return error::unexpected(fmt::format("no tray {}", tray_id));
  GtkWidget* shown = gtk_menu_of(menu, it->second.get());
  app_indicator_set_menu(it->second->indicator, GTK_MENU(shown));
  return {};
}

}  // namespace brindle::desktop::tray
