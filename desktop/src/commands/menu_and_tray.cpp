/*
 * Keeps a model of menus, items and trays as resources of the pages that made them, and builds GTK
 * menus, window bars and app indicators from it. Commands that touch the model run on the main
 * thread: they check their arguments, change nodes or trays, and have the affected widgets built
 * again. Clicks go the other way, from a widget through a weak pointer to its node, which acts on
 * its window or sends its page a menu event. A resource may be closed from another thread, so
 * closing sets an atomic flag and posts the widget work to the main thread. The register of
 * written icon files has a mutex for the same reason.
 */
#include "commands/menu_and_tray.hpp"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/fs.hpp"
#include "commands/image.hpp"
#include "shell/command_args.hpp"
#include "shell/detail/app_core.hpp"
#include "shell/exit.hpp"
#include "shell/instance_directory.hpp"
#include "shell/main_thread.hpp"
#include "shell/main_thread_task.hpp"
#include "shell/page_link.hpp"
#include "shell/resources.hpp"
#include "tray/indicator.hpp"
#include "utils/formats/json_writer.hpp"
#include "utils/os/private_files.hpp"
#include "utils/os/unique_fd.hpp"

namespace brindle::desktop::shell {
namespace {

namespace fs = std::filesystem;
using shell::CommandAnswer;
using shell::CommandArgs;
using shell::CommandCall;
using shell::CommandHandler;
using shell::CommandTable;

// Menu and Submenu hold items. A Menu is a root: items_at refuses it as an item of another menu.
enum class NodeKind { Menu, Submenu, MenuItem, Check, Icon, Predefined };

// In the order of NodeKind: node_json indexes it by the enum value, and menu_new turns the index
// of a name back into the kind. A new kind must take the same place in both.
constexpr std::array<std::string_view, 6> kKindNames = {"Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined"};

// What a Predefined item does. These are carried out here by act_natively, and the page gets no
// menu event for them.
enum class Native {
  Separator, Copy, Cut, Paste, SelectAll, Undo, Redo, Minimize, Maximize, Fullscreen, CloseWindow, Quit, About
};

// `name` is what a page sends as `options.item`; `label` is the text shown unless the page gives
// one of its own.
struct NativeName {
  std::string_view name;
  std::string_view label;
  Native native;
};

// Searched by name or by action, so the order is free. Separator has no label because it is drawn
// as a line.
constexpr std::array<NativeName, 13> kNatives = {{
    {"Separator", "", Native::Separator},
    {"Copy", "Copy", Native::Copy},
    {"Cut", "Cut", Native::Cut},
    {"Paste", "Paste", Native::Paste},
    {"SelectAll", "Select All", Native::SelectAll},
    {"Undo", "Undo", Native::Undo},
    {"Redo", "Redo", Native::Redo},
    {"Minimize", "Minimize", Native::Minimize},
    {"Maximize", "Maximize", Native::Maximize},
    {"Fullscreen", "Fullscreen", Native::Fullscreen},
    {"CloseWindow", "Close Window", Native::CloseWindow},
    {"Quit", "Quit", Native::Quit},
    {"About", "About", Native::About},
}};

// One menu, submenu or item. Its fields are read and written on the main
// thread only; `closed` from any (the table closes it as the page reloads).
struct Node final : shell::Resource {
  NodeKind kind = NodeKind::MenuItem;
  // The page's own choice or a generated "menu-item-N". Menu events carry it, and nothing here
  // demands that it be unique: find_by_id returns the first match.
  std::string id;
  std::string text;
  bool enabled = true;
  // Follows the user's clicks as well as set_checked, so that a rebuilt menu shows the current
  // state.
  bool checked = false;
  std::string accelerator;  // GTK's form, "" for none
  std::optional<shell::Icon> icon;
  Native native = Native::Separator;
  // Shared with the page's table. An item that was closed stays in the list, and the widget
  // builders skip it.
  std::vector<std::shared_ptr<Node>> items;
  std::uint64_t rid = 0;
  // Weak, because the page's table holds the node: a strong pointer back would keep both alive.
  std::weak_ptr<shell::PageLink> page;
  std::weak_ptr<shell::detail::WindowCore> window;  // the page's window
  std::atomic<bool> closed{false};

  bool is_container() const { return kind == NodeKind::Menu || kind == NodeKind::Submenu; }
  void close() override;
};

// A tray of a page: an indicator of its own under a name of ours (the
// page's id never reaches a path or a bus name).
struct PageTray final : shell::Resource {
  // Distinct among the open trays of one page; two pages may use the same id.
  std::string id;
  std::string name;
  std::shared_ptr<Node> menu;
  shell::Icon icon;
  std::string tooltip;  // kept: the indicator shows none
  std::string title;
  bool visible = true;
  std::optional<fs::path> icon_dir;  // the page's choice, as judged
  fs::path default_icon_dir;
  // The directory the icons go to, opened: the page's choice as it was
  // judged, else the default (opened when the first icon is written).
  utils::os::UniqueFd icon_dir_fd;
  // Raised before each write, so the files of the first tray are page-tray-1-1, page-tray-1-2 and
  // so on.
  int icon_version = 0;
  // Null before tray_new makes it and again after remove_indicator; on_tray refuses a tray in that
  // state.
  AppIndicator* indicator = nullptr;
  std::uint64_t rid = 0;
  std::weak_ptr<shell::PageLink> page;
  std::atomic<bool> closed{false};

  void close() override;
};

// The menu bar kept for one window label. show_bar destroys and rebuilds `bar` each time, while
// `accelerators` is made with the first bar and reused.
struct WindowBar {
  std::weak_ptr<shell::detail::WindowCore> window;
  std::shared_ptr<Node> menu;  // null: the application menu
  GtkWidget* bar = nullptr;
  GtkAccelGroup* accelerators = nullptr;
};

// Main thread only: what shows the pages' menus.
struct Shown {
  std::vector<std::shared_ptr<PageTray>> trays;
  std::map<std::string, WindowBar, std::less<>> bars;  // by window label
  std::shared_ptr<Node> app_menu;
  GtkWidget* popup = nullptr;
  // Both counters only go up, also when making a tray fails later on, so a generated name is not
  // given out twice in one run.
  std::uint64_t next_tray = 1;
  std::uint64_t next_id = 1;
};

// Allocated once and not freed, so no node, tray or widget pointer is torn down among the static
// objects at exit.
Shown& shown() {
  static auto* all = new Shown();
  return *all;
}

void refresh_shown();

// The icon files that the pages' trays wrote, each with the directory it
// was written in: one per tray, removed when the next replaces it, when its
// tray goes and at exit, so that a page cannot fill a directory with them.
class TrayIconFiles {
 public:
  // The first use also registers the clean-up at exit, once, as the static's initializer runs
  // once. The object is not freed, so the pointer that the exit handler holds stays valid.
  static TrayIconFiles& instance() {
    static auto* files = [] {
      auto* made = new TrayIconFiles();
      shell::at_process_exit([made] { made->remove_all(); });
      return made;
    }();
    return *files;
  }

  // `name` in `dir` is `owner`'s icon now; the one before it goes.
  void replace(const void* owner, int dir, std::string name) {
    // A descriptor of its own: the tray may move to another directory and close its own one, and
    // the old file must still be removable from where it was written.
    utils::os::UniqueFd kept(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    std::lock_guard lock(mutex_);
    auto& entry = files_[owner];
    // Does nothing for a new entry, which has neither directory nor name. Otherwise it deletes the
    // previous file; the new one has another version number and is not touched.
    entry.remove();
    entry = Entry{std::move(kept), std::move(name)};
  }

  // An owner without an entry is ignored, so a tray that closes before any icon was written needs
  // no special case.
  void remove(const void* owner) {
    std::lock_guard lock(mutex_);
    auto found = files_.find(owner);
    if (found == files_.end()) return;
    found->second.remove();
    files_.erase(found);
  }

 private:
  struct Entry {
    utils::os::UniqueFd dir;
    std::string name;
    void remove() const {
      // The name is resolved against the held directory, not a path, so a directory renamed since
      // is still the right one. A failure, such as a file already gone, is ignored.
      if (dir && !name.empty()) (void)::unlinkat(dir.get(), name.c_str(), 0);
    }
  };

  void remove_all() {
    std::lock_guard lock(mutex_);
    for (const auto& [owner, entry] : files_) entry.remove();
    files_.clear();
  }

  // Needed because PageTray::close may remove an entry on one thread while the main thread records
  // a new icon.
  std::mutex mutex_;
  // The key is the tray's address, used as an identity and not followed. Its entry must go before
  // the tray does, since a later tray could get the same address.
  std::map<const void*, Entry> files_;
};

// The flag is set before the rebuild is posted, so the rebuild sees it. Until then the old widget
// may still be on screen, and on_item_activate ignores its clicks.
void Node::close() {
  closed.store(true);
  shell::post_to_main([] { refresh_shown(); });
}

// Set passive first, which hides it from the host, then released. The null makes a second call do
// nothing: tray_remove_by_id calls this at once, and the task that close() posts calls it again.
void remove_indicator(PageTray& tray) {
  if (tray.indicator == nullptr) return;
  app_indicator_set_status(tray.indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(tray.indicator);
  tray.indicator = nullptr;
}

// The icon file goes at once, on the calling thread, as the register has its own lock; the
// indicator must wait for the main thread.
void PageTray::close() {
  closed.store(true);
  TrayIconFiles::instance().remove(this);
  // Captures no tray: it sweeps whichever are closed by then. When two close together, the first
  // task may remove both and the second finds nothing to do.
  shell::post_to_main([] {
    auto& trays = shown().trays;
    for (auto& tray : trays) {
      if (tray->closed.load()) remove_indicator(*tray);
    }
    std::erase_if(trays, [](const auto& tray) { return tray->closed.load(); });
  });
}

std::string node_json(const Node& node) {
  utils::JsonWriter out;
  out.begin_object().field("rid", node.rid).field("id", node.id).field("kind", kKindNames[static_cast<int>(node.kind)]);
  return out.end_object().take();
}

std::string rid_and_id(std::uint64_t rid, std::string_view id) {
  utils::JsonWriter out;
  out.begin_object().field("rid", rid).field("id", id).end_object();
  return out.take();
}

// ---- GTK ----

struct Activation {
  // Weak, so that a widget left on screen does not keep a node alive that its page has let go.
  std::weak_ptr<Node> node;
};

// Acts on the window of the page that made the item, which need not be the window whose bar shows
// it: an application menu appears in several.
void act_natively(const Node& node) {
  auto window = node.window.lock();
  if (!window || window->window == nullptr) return;
  GtkWindow* gtk_window = GTK_WINDOW(window->window);
  auto edit = [&](const char* command) {
    if (window->webview != nullptr) webkit_web_view_execute_editing_command(window->webview, command);
  };
  GdkWindow* surface = gtk_widget_get_window(window->window);
  // A window not yet realized has no surface; its state then counts as empty, and the two toggles
  // below maximize or enter fullscreen.
  const GdkWindowState state = surface != nullptr ? gdk_window_get_state(surface) : GdkWindowState{};
  switch (node.native) {
    case Native::Separator: break;
    case Native::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case Native::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case Native::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case Native::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case Native::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
    case Native::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
    case Native::Minimize: gtk_window_iconify(gtk_window); break;
    case Native::Maximize:
      if ((state & GDK_WINDOW_STATE_MAXIMIZED) != 0) {
        gtk_window_unmaximize(gtk_window);
      } else {
        gtk_window_maximize(gtk_window);
      }
      break;
    case Native::Fullscreen:
      if ((state & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
        gtk_window_unfullscreen(gtk_window);
      } else {
        gtk_window_fullscreen(gtk_window);
      }
      break;
    // A close request, as the window's own close button makes: the close
    // confirmation decides.
    case Native::CloseWindow:
    // Quit shares this path: it asks the one window to close and does not end the process itself.
    case Native::Quit: gtk_window_close(gtk_window); break;
    case Native::About: {
      const char* title = gtk_window_get_title(gtk_window);
      // The property list ends with nullptr. A window may have no title, and the empty string then
      // takes its place.
      gtk_show_about_dialog(gtk_window, "program-name", title != nullptr ? title : "", nullptr);
      break;
    }
  }
}

void on_item_activate(GtkMenuItem* item, gpointer data) {
  auto node = static_cast<Activation*>(data)->node.lock();
  if (!node || node->closed.load()) return;
  // GTK has toggled the widget before this handler runs, so its state is the new one. It is copied
  // to the node because the next rebuild starts from the node.
  if (node->kind == NodeKind::Check) node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)) != FALSE;
  if (node->kind == NodeKind::Predefined) {
    act_natively(*node);
    return;
  }
  if (auto page = node->page.lock()) {
    utils::JsonWriter payload;
    payload.begin_object().field("id", node->id).end_object();
    page->send_event(std::string(kMenuEvent), payload.take());
  }
}

// GLib calls this when the signal connection goes, normally with the item, so each connection
// frees the one Activation made for it.
void free_activation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

// Expects rows without gaps, hence the stride of width × 4. g_bytes_new copies the pixels, so the
// node's icon may change while the widget lives. Each unref drops this function's own reference;
// the pixbuf and the image widget keep what they need.
GtkWidget* icon_image(const shell::Icon& icon) {
  auto* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  // Scaled to 16 × 16 whatever the shape, so a picture that is not square is stretched.
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, 16, 16, GDK_INTERP_BILINEAR);
  g_object_unref(pixbuf);
  GtkWidget* image = gtk_image_new_from_pixbuf(scaled);
  g_object_unref(scaled);
  return image;
}

// Declared ahead because the two builders call each other: an item with a submenu builds a menu,
// which builds items.
GtkWidget* gtk_menu_of(const Node& menu, GtkAccelGroup* accelerators);

// Builds one item, with everything below it for a submenu. `accelerators` is the group of a
// window's bar, where shortcuts work; null, for popups and tray menus, means they are at most
// displayed.
GtkWidget* gtk_item_of(const std::shared_ptr<Node>& node, GtkAccelGroup* accelerators) {
  // Returned bare, without text, shortcut or handler.
  if (node->kind == NodeKind::Predefined && node->native == Native::Separator) return gtk_separator_menu_item_new();
  GtkWidget* item = nullptr;
  if (node->kind == NodeKind::Check) {
    item = gtk_check_menu_item_new_with_label(node->text.c_str());
    // Before the handler: setting it activates the item.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node->checked ? TRUE : FALSE);
  } else if (node->icon) {
    item = gtk_menu_item_new();
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_container_add(GTK_CONTAINER(box), icon_image(*node->icon));
    GtkWidget* label = gtk_accel_label_new(node->text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
    // The item's child is a box here, so the label has to be told which widget's shortcut it
    // shows; the items made with a label have that link from GTK.
    gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
    gtk_box_pack_end(GTK_BOX(box), label, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(item), box);
  } else {
    item = gtk_menu_item_new_with_label(node->text.c_str());
  }
  gtk_widget_set_sensitive(item, node->enabled ? TRUE : FALSE);
  if (node->kind == NodeKind::Submenu) {
    // Returns before the shortcut and the handler are attached: choosing a submenu opens it and
    // sends no event.
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), gtk_menu_of(*node, accelerators));
    return item;
  }
  if (!node->accelerator.empty()) {
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(node->accelerator.c_str(), &key, &mods);
    // With a group the shortcut activates the item and GTK displays it. Without one it is just
    // written on the label, and the type test guards the cast, since an icon item has a box as its
    // child.
    if (accelerators != nullptr) {
      gtk_widget_add_accelerator(item, "activate", accelerators, key, mods, GTK_ACCEL_VISIBLE);
    } else if (auto* label = GTK_IS_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item)))
                                 ? GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item)))
                                 : nullptr) {
      gtk_accel_label_set_accel(label, key, mods);
    }
  }
  // Connected last, after the check state is set, so building a menu does not count as a click.
  g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate), new Activation{node}, free_activation,
                        GConnectFlags{});
  return item;
}

// Closed items are left out but stay in the node's list. Nested submenus come through gtk_item_of
// and share the same accelerator group, which lets a shortcut deep in a bar work.
GtkWidget* gtk_menu_of(const Node& menu, GtkAccelGroup* accelerators) {
  GtkWidget* shell = gtk_menu_new();
  if (accelerators != nullptr) gtk_menu_set_accel_group(GTK_MENU(shell), accelerators);
  for (const auto& item : menu.items) {
    if (!item->closed.load()) gtk_menu_shell_append(GTK_MENU_SHELL(shell), gtk_item_of(item, accelerators));
  }
  // GTK widgets start hidden, so the whole tree has to be shown once it is complete.
  gtk_widget_show_all(shell);
  return shell;
}

// As gtk_menu_of, but the direct children lie side by side in a bar. They are normally submenus; a
// plain item there is clickable itself.
GtkWidget* gtk_bar_of(const Node& menu, GtkAccelGroup* accelerators) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& item : menu.items) {
    if (!item->closed.load()) gtk_menu_shell_append(GTK_MENU_SHELL(bar), gtk_item_of(item, accelerators));
  }
  gtk_widget_show_all(bar);
  return bar;
}

// Stands in for a tray whose menu is absent or closed, so that the indicator lets go of the menu
// it had before.
GtkWidget* empty_menu() {
  GtkWidget* menu = gtk_menu_new();
  gtk_widget_show_all(menu);
  return menu;
}

void show_tray_menu(PageTray& tray) {
  if (tray.indicator == nullptr) return;
  const bool has_menu = tray.menu && !tray.menu->closed.load();
  // No accelerator group: a tray menu belongs to no window that could receive the keys, so
  // shortcuts are labels here.
  app_indicator_set_menu(tray.indicator, GTK_MENU(has_menu ? gtk_menu_of(*tray.menu, nullptr) : empty_menu()));
}

// The path told to the indicator. Files are written through icon_dir_fd instead, so the two must
// be changed together, as set_temp_dir_path does.
fs::path icon_dir_of(const PageTray& tray) { return tray.icon_dir.value_or(tray.default_icon_dir); }

// Writes the tray's icon to a new file, points the indicator at it and then drops the file before.
// The indicator must exist. It serves the first icon, a changed icon and a changed directory
// alike.
shell::ShellResult<void> show_tray_icon(PageTray& tray) {
  // Empty at the first icon, and again when the page gives up its own directory; in both cases the
  // default one is made if needed and opened.
  if (!tray.icon_dir_fd) {
    if (auto ec = utils::os::create_private_directories(tray.default_icon_dir)) {
      return error::unexpected(fmt::format("the tray icon's directory {} cannot be made: {}",
                                           tray.default_icon_dir.string(), ec.message()));
    }
    // O_PATH is enough: the descriptor is used to name the directory, through /proc/self/fd and
    // unlinkat, and not to list it.
    tray.icon_dir_fd.reset(::open(tray.default_icon_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!tray.icon_dir_fd) {
      return error::unexpected(fmt::format("the tray icon's directory {} cannot be opened: {}",
                                           tray.default_icon_dir.string(), std::strerror(errno)));
    }
  }
  // A new name each time: a host may keep the picture of a name it knows.
  const std::string file = fmt::format("{}-{}", tray.name, ++tray.icon_version);
  // Written through the directory as it was opened, never through a link
  // put in its path since.
  const fs::path through = fmt::format("/proc/self/fd/{}", tray.icon_dir_fd.get());
  auto written = tray::write_tray_icon(tray.icon, through, file);
  if (!written) return error::unexpected(std::move(written).error());
  // Set on each call because the directory may have changed since the last icon. The icon is named
  // without its extension, while the register below needs the real file name with ".png".
  app_indicator_set_icon_theme_path(tray.indicator, icon_dir_of(tray).c_str());
  app_indicator_set_icon_full(tray.indicator, file.c_str(), tray.title.c_str());
  // Last on purpose: when the write fails, the function has returned already and the earlier file
  // is still there for the indicator.
  TrayIconFiles::instance().replace(&tray, tray.icon_dir_fd.get(), file + ".png");
  return {};
}

// The bar of a window: the window's own menu, else the application menu.
void show_bar(const std::string& label, WindowBar& bar) {
  auto window = bar.window.lock();
  if (!window || window->window == nullptr || window->webview == nullptr) return;
  // The old bar goes before the menu is looked at, so a window whose menu was closed loses its bar
  // instead of keeping a stale one.
  if (bar.bar != nullptr) {
    gtk_widget_destroy(bar.bar);
    bar.bar = nullptr;
  }
  auto menu = bar.menu ? bar.menu : shown().app_menu;
  if (!menu || menu->closed.load()) return;
  // Made once per entry and kept: rebuilt items register their shortcuts in the same group, and
  // the window does not collect a new group with each rebuild.
  if (bar.accelerators == nullptr) {
    bar.accelerators = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window->window), bar.accelerators);
  }
  GtkWidget* box = gtk_widget_get_parent(GTK_WIDGET(window->webview));
  // The bar needs the box that holds the web view; with any other parent the window stays without
  // a bar.
  if (box == nullptr || !GTK_IS_BOX(box)) return;
  bar.bar = gtk_bar_of(*menu, bar.accelerators);
  gtk_box_pack_start(GTK_BOX(box), bar.bar, FALSE, FALSE, 0);
  // Packing puts the bar after the web view; moving it to position 0 places it above.
  gtk_box_reorder_child(GTK_BOX(box), bar.bar, 0);
  (void)label;
}

// Every shown place built again from the model: the model changes rarely
// and is small, and one path keeps every place in step.
void refresh_shown() {
  auto& all = shown();
  // Closed menus are dropped before any bar is built, so a window whose own menu is gone falls
  // back to the application menu in the same pass.
  if (all.app_menu && all.app_menu->closed.load()) all.app_menu.reset();
  for (auto& [label, bar] : all.bars) {
    if (bar.menu && bar.menu->closed.load()) bar.menu.reset();
    show_bar(label, bar);
  }
  for (auto& tray : all.trays) {
    if (!tray->closed.load()) show_tray_menu(*tray);
  }
}

// ---- arguments ----

#define MENU_TRY(name, expr) \
  auto name = (expr);           \
  if (!name) return error::unexpected(std::move(name.error()))

using Body = std::function<CommandAnswer(const CommandCall&)>;

// The body and the call move into the closure, so they live until the main thread has run it,
// however long that takes. The coroutine resumes with the body's answer.
runtime::Task<CommandAnswer> run_on_main(Body body, CommandCall call) {
  auto run = [body = std::move(body), call = std::move(call)]() -> CommandAnswer { return body(call); };
  co_return co_await shell::on_main(std::move(run));
}

// Makes a handler out of a plain function. The body is copied for each call because a handler
// serves many calls, and run_on_main takes it by value so as not to refer to this closure.
CommandHandler on_main_thread(Body body) {
  return [body = std::move(body)](CommandCall call) { return run_on_main(body, std::move(call)); };
}

// Looks in the calling page's own table, so an id means something for that page alone. A call
// without a page gets the same error as an unknown id.
template <class T>
shell::ShellResult<std::shared_ptr<T>> resource_of(const CommandCall& call, std::uint64_t rid) {
  auto* table = resources_of(call.origin.page);
  if (table == nullptr) return error::unexpected(shell::invalid_resource(rid));
  return table->get<T>(rid);
}

shell::ShellResult<std::shared_ptr<Node>> node_at(const CommandCall& call, std::string_view member) {
  CommandArgs args(call);
  MENU_TRY(rid, args.unsigned_number(member));
  return resource_of<Node>(call, *rid);
}

// The menu or submenu that `rid` names. The commands that change a list start here, so a plain
// item never gets children.
shell::ShellResult<std::shared_ptr<Node>> container_at(const CommandCall& call) {
  MENU_TRY(node, node_at(call, "rid"));
  if (!(*node)->is_container()) return error::unexpected(fmt::format(kNotAMenu, (*node)->rid));
  return *node;
}

// A resource id or a list of them, each an item of this page.
shell::ShellResult<std::vector<std::shared_ptr<Node>>> items_at(const CommandCall& call, std::string_view member) {
  CommandArgs args(call);
  MENU_TRY(found, args.find(member));
  std::vector<std::shared_ptr<Node>> items;
  // An absent member means no items and is not an error: a menu may be made empty and filled
  // later.
  if (*found == nullptr) return items;
  std::vector<const utils::Value*> values;
  if ((*found)->kind == utils::ValueKind::Array) {
    for (const auto& value : (*found)->items) values.push_back(&value);
  } else {
    values.push_back(*found);
  }
  for (const auto* value : values) {
    // The first bad value ends the call with an error before the caller has changed anything, so a
    // list is taken whole or not at all.
    if (value->kind != utils::ValueKind::Unsigned) return error::unexpected(args.invalid(member, kExpectedResourceIds));
    MENU_TRY(item, resource_of<Node>(call, value->unsigned_value));
    if ((*item)->kind == NodeKind::Menu) return error::unexpected(args.invalid(member, kExpectedResourceIds));
    items.push_back(std::move(*item));
  }
  return items;
}

// Three outcomes: an error for a bad id, an empty optional when no icon is given, else a copy of
// the image. Callers decide what empty means: no icon for an item, the application's icon for a
// tray.
shell::ShellResult<std::optional<shell::Icon>> icon_at(const CommandCall& call, std::string_view member) {
  CommandArgs args(call);
  MENU_TRY(rid, args.optional_unsigned(member));
  if (!*rid) return std::optional<shell::Icon>();
  auto* table = resources_of(call.origin.page);
  if (table == nullptr) return error::unexpected(shell::invalid_resource(**rid));
  MENU_TRY(icon, shell::icon_of_image(*table, **rid));
  return std::optional<shell::Icon>(std::move(*icon));
}

std::shared_ptr<shell::detail::WindowCore> window_named(const CommandCall& call, std::string_view label) {
  if (!call.app) return nullptr;
  for (const auto& window : call.app->windows_now()) {
    // A window that is closing may still be listed with its label, hence the test of `alive`.
    if (window->label == label && window->alive.load()) return window;
  }
  return nullptr;
}

std::string null_json() { return "null"; }

// Registers a node in the page's table.
shell::ShellResult<std::shared_ptr<Node>> add_node(const CommandCall& call, std::shared_ptr<Node> node) {
  auto* table = resources_of(call.origin.page);
  if (table == nullptr) return error::unexpected(std::string("no page to keep the menu"));
  // Generated just when the page gave none; the first such node is "menu-item-1".
  if (node->id.empty()) node->id = fmt::format("menu-item-{}", shown().next_id++);
  node->page = call.origin.page;
  node->window = window_named(call, call.origin.window_label);
  // The id is kept in the node too, since menu_remove compares it and the answers include it.
  node->rid = table->add(node);
  return node;
}

// The text comes from kNatives; the other fields keep their defaults, and menu_new puts the page's
// options over them.
std::shared_ptr<Node> predefined(Native native) {
  auto node = std::make_shared<Node>();
  node->kind = NodeKind::Predefined;
  node->native = native;
  for (const auto& entry : kNatives) {
    if (entry.native == native) node->text = std::string(entry.label);
  }
  return node;
}

// Every argument is read and checked before the node enters the table, so a refused call leaves
// nothing behind. A Predefined kind needs `options.item` as well, which is read first.
CommandAnswer menu_new(const CommandCall& call) {
  CommandArgs args(call);
  MENU_TRY(kind_name, args.text("kind"));
  auto kind = std::find(kKindNames.begin(), kKindNames.end(), *kind_name);
  if (kind == kKindNames.end()) return error::unexpected(args.invalid("kind", kExpectedItemKind));
  auto node = std::make_shared<Node>();
  node->kind = static_cast<NodeKind>(kind - kKindNames.begin());
  if (node->kind == NodeKind::Predefined) {
    MENU_TRY(item, args.text("options.item"));
    auto found = std::find_if(kNatives.begin(), kNatives.end(), [&](const auto& n) { return n.name == *item; });
    if (found == kNatives.end()) return error::unexpected(args.invalid("options.item", kExpectedPredefined));
    // Replaces the node made above; predefined() sets the kind again together with the action and
    // its label.
    node = predefined(found->native);
  }
  MENU_TRY(id, args.optional_text("options.id"));
  MENU_TRY(text, args.optional_text("options.text"));
  MENU_TRY(enabled, args.flag("options.enabled", true));
  MENU_TRY(checked, args.flag("options.checked", false));
  MENU_TRY(accelerator, args.optional_text("options.accelerator"));
  MENU_TRY(icon, icon_at(call, "options.icon"));
  MENU_TRY(items, items_at(call, "options.items"));
  // Converted here, where a bad shortcut can still be answered with an error; gtk_item_of parses
  // the stored form without checking.
  if (*accelerator) {
    auto gtk = gtk_accelerator(**accelerator);
    if (!gtk) return error::unexpected(fmt::format(kInvalidAccelerator, **accelerator));
    node->accelerator = *gtk;
  }
  if (*id) node->id = **id;
  if (*text) node->text = **text;
  node->enabled = *enabled;
  node->checked = *checked;
  node->icon = std::move(*icon);
  // Items given for a kind that holds none are checked like the others and then left out.
  if (node->is_container()) node->items = std::move(*items);
  MENU_TRY(added, add_node(call, std::move(node)));
  return rid_and_id((*added)->rid, (*added)->id);
}

enum class Where { End, Start, At };

// One handler for append, prepend and insert, which differ in the index alone. `position` is read
// for At, so the other two do not ask for it.
CommandHandler menu_add(Where where) {
  return on_main_thread([where](const CommandCall& call) -> CommandAnswer {
    MENU_TRY(menu, container_at(call));
    MENU_TRY(items, items_at(call, "items"));
    auto& list = (*menu)->items;
    std::size_t at = where == Where::Start ? 0 : list.size();
    if (where == Where::At) {
      MENU_TRY(position, CommandArgs(call).unsigned_number("position"));
      // A position past the end means the end: 9 in a list of 3 inserts at 3.
      at = std::min<std::size_t>(*position, list.size());
    }
    // The new items keep their given order: prepending a, b to a list of c gives a, b, c.
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), items->begin(), items->end());
    refresh_shown();
    return null_json();
  });
}

// Takes the item out of this list and does not close it: its resource id still works, and it can
// be added again. An item that is not a direct child answers null, so submenus are not searched.
CommandAnswer menu_remove(const CommandCall& call) {
  MENU_TRY(menu, container_at(call));
  MENU_TRY(item, CommandArgs(call).unsigned_number("item"));
  auto& list = (*menu)->items;
  auto found = std::find_if(list.begin(), list.end(), [&](const auto& n) { return n->rid == *item; });
  if (found == list.end()) return null_json();
  // Held past the erase, which drops the list's reference, because the answer still reads the
  // node.
  auto removed = *found;
  list.erase(found);
  refresh_shown();
  return rid_and_id(removed->rid, removed->id);
}

CommandAnswer menu_remove_at(const CommandCall& call) {
  MENU_TRY(menu, container_at(call));
  MENU_TRY(position, CommandArgs(call).unsigned_number("position"));
  auto& list = (*menu)->items;
  // Past the end there is nothing to remove and the answer is null; menu_add would clamp the same
  // position.
  if (*position >= list.size()) return null_json();
  auto removed = list[*position];
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(*position));
  refresh_shown();
  return rid_and_id(removed->rid, removed->id);
}

CommandAnswer menu_items(const CommandCall& call) {
  MENU_TRY(menu, container_at(call));
  std::string out = "[";
  for (const auto& item : (*menu)->items) {
    // The string starts as "[", so it is longer than one character once an item has been written.
    if (out.size() > 1) out += ",";
    out += node_json(*item);
  }
  return out + "]";
}

// Searches depth first, an item before its children, and the first match wins. The pointer belongs
// to the menu: use it before the model can change.
const Node* find_by_id(const Node& menu, std::string_view id) {
  for (const auto& item : menu.items) {
    if (item->id == id) return item.get();
    if (item->is_container()) {
      if (const auto* found = find_by_id(*item, id)) return found;
    }
  }
  return nullptr;
}

CommandAnswer menu_get(const CommandCall& call) {
  MENU_TRY(menu, container_at(call));
  MENU_TRY(id, CommandArgs(call).text("id"));
  const auto* found = find_by_id(**menu, *id);
  return found != nullptr ? node_json(*found) : null_json();
}

std::string bool_json(bool value) { return value ? "true" : "false"; }

using NodeQuery = std::function<CommandAnswer(Node&, const CommandCall&)>;

// A query or change of one node {rid, ...}; a change shows everywhere.
CommandHandler on_node(NodeQuery query, bool changes) {
  return on_main_thread([query = std::move(query), changes](const CommandCall& call) -> CommandAnswer {
    MENU_TRY(node, node_at(call, "rid"));
    auto answer = query(**node, call);
    // A refused change rebuilds nothing, so a NodeQuery must finish its checks before it writes to
    // the node.
    if (answer && changes) refresh_shown();
    return answer;
  });
}

// No text clears the shortcut. An invalid one is refused before the assignment, so the old
// shortcut stays.
CommandAnswer set_accelerator(Node& node, const CommandCall& call) {
  MENU_TRY(text, CommandArgs(call).optional_text("accelerator"));
  if (!*text) {
    node.accelerator.clear();
    return null_json();
  }
  auto gtk = gtk_accelerator(**text);
  if (!gtk) return error::unexpected(fmt::format(kInvalidAccelerator, **text));
  node.accelerator = *gtk;
  return null_json();
}

// Empty when `at` is absent, which menu_popup takes as "at the pointer". The point becomes a
// rectangle of 1 × 1, the form that GTK's popup call wants.
shell::ShellResult<std::optional<GdkRectangle>> point_at(const CommandCall& call) {
  CommandArgs args(call);
  MENU_TRY(at, args.find("at"));
  if (*at == nullptr) return std::optional<GdkRectangle>();
  MENU_TRY(x, args.integer("at.x"));
  MENU_TRY(y, args.integer("at.y"));
  return std::optional<GdkRectangle>(GdkRectangle{static_cast<int>(*x), static_cast<int>(*y), 1, 1});
}

CommandAnswer menu_popup(const CommandCall& call) {
  MENU_TRY(menu, container_at(call));
  MENU_TRY(at, point_at(call));
  auto window = window_named(call, call.origin.window_label);
  if (!window || window->window == nullptr) return error::unexpected(fmt::format("window not found: {}", call.origin.window_label));
  auto& all = shown();
  // A popup is not destroyed as it closes but when the next one is asked for, so one at most is
  // kept. It is a snapshot: refresh_shown does not rebuild it.
  if (all.popup != nullptr) gtk_widget_destroy(all.popup);
  all.popup = gtk_menu_of(**menu, nullptr);
  gtk_menu_attach_to_widget(GTK_MENU(all.popup), window->window, nullptr);
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window->webview));
  if (*at && surface != nullptr) {
    // Physical pixels, as the window kind's positions.
    const int scale = gtk_widget_get_scale_factor(window->window);
    // GTK counts in logical pixels: at scale 2 the point 300, 120 becomes 150, 60. It is measured
    // from the surface of the web view.
    GdkRectangle point{(*at)->x / scale, (*at)->y / scale, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(all.popup), surface, &point, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                           nullptr);
  } else {
    gtk_menu_popup_at_pointer(GTK_MENU(all.popup), nullptr);
  }
  return null_json();
}

// Registers each item in the page's table before the submenu that holds them, so the page can
// reach them by id. Gives null when the submenu itself cannot be registered, and the caller leaves
// it out.
std::shared_ptr<Node> submenu_of(const CommandCall& call, std::string_view text,
                                 std::initializer_list<Native> natives) {
  auto menu = std::make_shared<Node>();
  menu->kind = NodeKind::Submenu;
  menu->text = std::string(text);
  for (auto native : natives) {
    auto added = add_node(call, predefined(native));
    if (added) menu->items.push_back(std::move(*added));
  }
  auto added = add_node(call, std::move(menu));
  return added ? *added : nullptr;
}

// Makes and registers the menu without showing it; the page sets it as a window or application
// menu afterwards. It holds 10 items in 2 submenus, so 13 resources with the menu itself.
CommandAnswer menu_create_default(const CommandCall& call) {
  auto menu = std::make_shared<Node>();
  menu->kind = NodeKind::Menu;
  using enum Native;
  for (auto submenu : {submenu_of(call, "Edit", {Undo, Redo, Separator, Cut, Copy, Paste, SelectAll}),
                       submenu_of(call, "Window", {Minimize, Maximize, CloseWindow})}) {
    if (submenu) menu->items.push_back(std::move(submenu));
  }
  MENU_TRY(added, add_node(call, std::move(menu)));
  return rid_and_id((*added)->rid, (*added)->id);
}

CommandAnswer menu_set_as_window_menu(const CommandCall& call) {
  MENU_TRY(menu, container_at(call));
  MENU_TRY(label, CommandArgs(call).optional_text("window"));
  const std::string wanted = label->value_or(call.origin.window_label);
  auto window = window_named(call, wanted);
  if (!window) return error::unexpected(fmt::format("window not found: {}", wanted));
  // Finds the label's entry or makes it. Just this bar is rebuilt, since no other place shows a
  // different menu because of this call.
  auto& bar = shown().bars[wanted];
  bar.window = window;
  bar.menu = *menu;
  show_bar(wanted, bar);
  return null_json();
}

CommandAnswer menu_set_as_app_menu(const CommandCall& call) {
  MENU_TRY(menu, container_at(call));
  auto& all = shown();
  all.app_menu = *menu;
  if (call.app) {
    for (const auto& window : call.app->windows_now()) {
      // Gives each open window an entry, so that refresh_shown reaches it. `menu` is left alone: a
      // window with a menu of its own goes on showing that one.
      auto& bar = all.bars[window->label];
      bar.window = window;
    }
  }
  refresh_shown();
  return null_json();
}

// ---- trays ----

std::shared_ptr<PageTray> page_tray(const CommandCall& call, std::string_view id) {
  for (const auto& tray : shown().trays) {
    // The page is compared as well as the id, so one page cannot reach another's tray. Closed
    // trays stay in the list until the posted sweep and must not block their id.
    if (!tray->closed.load() && tray->id == id && tray->page.lock() == call.origin.page) return tray;
  }
  return nullptr;
}

// Builds the tray fully, with its icon and menu, before it enters the page's table and the shown
// list, so a failure on the way leaves no tray behind.
CommandAnswer tray_new(const CommandCall& call) {
  CommandArgs args(call);
  MENU_TRY(id, args.optional_text("id"));
  MENU_TRY(icon, icon_at(call, "icon"));
  MENU_TRY(menu_rid, args.optional_unsigned("menu"));
  MENU_TRY(tooltip, args.optional_text("tooltip"));
  MENU_TRY(title, args.optional_text("title"));
  auto* table = resources_of(call.origin.page);
  if (table == nullptr || !call.app) return error::unexpected(std::string("no page to keep the tray"));
  auto& all = shown();
  auto tray = std::make_shared<PageTray>();
  if (*menu_rid) {
    MENU_TRY(menu, resource_of<Node>(call, **menu_rid));
    if (!(*menu)->is_container()) return error::unexpected(fmt::format(kNotAMenu, **menu_rid));
    tray->menu = *menu;
  }
  tray->name = fmt::format("page-tray-{}", all.next_tray++);
  tray->id = id->value_or(tray->name);
  // The id defaults to the generated name, and that too is tested, since the page may have chosen
  // such a name itself.
  if (page_tray(call, tray->id)) return error::unexpected(fmt::format(kTrayIdTaken, tray->id));
  tray->icon = *icon ? std::move(**icon) : call.app->context.icon;
  tray->tooltip = tooltip->value_or("");
  tray->title = title->value_or("");
  tray->default_icon_dir = shell::instance_directory(call.app->context.identifier) / "tray";
  tray->page = call.origin.page;
  // Made with an empty icon name, which show_tray_icon replaces before the tray becomes visible.
  tray->indicator = app_indicator_new(("brindle-" + tray->name).c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (tray->indicator == nullptr) return error::unexpected(std::string("the tray icon could not be created"));
  if (auto shown_icon = show_tray_icon(*tray); !shown_icon) {
    remove_indicator(*tray);
    return error::unexpected(std::move(shown_icon).error());
  }
  // The title is passed twice: as the label and as the guide from which a host can reserve the
  // width.
  if (!tray->title.empty()) app_indicator_set_label(tray->indicator, tray->title.c_str(), tray->title.c_str());
  show_tray_menu(*tray);
  // Made active after the icon, the label and the menu are in place, so the host does not show a
  // half-made tray.
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  tray->rid = table->add(tray);
  all.trays.push_back(tray);
  return rid_and_id(tray->rid, tray->id);
}

CommandAnswer tray_get_by_id(const CommandCall& call) {
  MENU_TRY(id, CommandArgs(call).text("id"));
  auto tray = page_tray(call, *id);
  return tray ? rid_and_id(tray->rid, tray->id) : null_json();
}

CommandAnswer tray_remove_by_id(const CommandCall& call) {
  MENU_TRY(id, CommandArgs(call).text("id"));
  auto tray = page_tray(call, *id);
  if (!tray) return null_json();
  // Gone from the host now, not once the close's own turn comes.
  remove_indicator(*tray);
  // Closing through the table gives up the id as well. PageTray::close then removes the icon file
  // and posts the sweep, which finds the indicator already gone.
  if (auto* table = resources_of(call.origin.page)) (void)table->close(tray->rid);
  return null_json();
}

using TrayQuery = std::function<CommandAnswer(PageTray&, const CommandCall&)>;

// The queries hand `indicator` straight to the library, so a tray that has lost it but is not yet
// swept is answered as an invalid id.
CommandHandler on_tray(TrayQuery query) {
  return on_main_thread([query = std::move(query)](const CommandCall& call) -> CommandAnswer {
    MENU_TRY(rid, CommandArgs(call).rid());
    MENU_TRY(tray, resource_of<PageTray>(call, *rid));
    if ((*tray)->indicator == nullptr) return error::unexpected(shell::invalid_resource(*rid));
    return query(**tray, call);
  });
}

// The page's icon directory, opened as it was judged (no link followed):
// a directory of this user's with mode 0700, else nothing.
utils::os::UniqueFd safe_icon_directory(const CommandCall& call, const std::string& given) {
  // A relative path would depend on the working directory of the process, so it is refused.
  if (!fs::path(given).is_absolute()) return utils::os::UniqueFd();
  // With a judged path no link is followed in any of its names; O_NOFOLLOW, used for a path that
  // was not judged, covers the last name alone.
  utils::os::UniqueFd dir(call.judged_paths.empty()
                              ? ::open(given.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                              : open_without_links(call.judged_paths.front(), O_PATH | O_DIRECTORY));
  struct stat info {};
  // Asked of the descriptor and not of the path, so the directory that was examined is the one
  // that gets the icons.
  if (!dir || ::fstat(dir.get(), &info) != 0) return utils::os::UniqueFd();
  // The mask takes in setuid, setgid and sticky, so 01700 is refused just as 0750 is.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0700) return utils::os::UniqueFd();
  return dir;
}

// The text is made once, at registration, and copied into the handler. It needs no page and does
// not go to the main thread.
CommandHandler unsupported(std::string_view command) {
  return [text = fmt::format(kNotSupportedOnLinux, command)](CommandCall) -> runtime::Task<CommandAnswer> {
    co_return error::unexpected(text);
  };
}

#undef MENU_TRY

}  // namespace

// Turns a shortcut such as "Ctrl+Shift+S" into GTK's form, "<Control><Shift>s", or nothing when a
// part is unknown. All parts but the last must be modifiers, and the last must be the key. Letter
// case does not matter.
std::optional<std::string> gtk_accelerator(std::string_view text) {
  struct Name {
    std::string_view given;
    std::string_view gtk;
  };
  static constexpr Name kModifiers[] = {
      {"ctrl", "<Control>"},    {"control", "<Control>"}, {"cmdorctrl", "<Control>"}, {"commandorcontrol", "<Control>"},
      {"shift", "<Shift>"},     {"alt", "<Alt>"},         {"option", "<Alt>"},        {"super", "<Super>"},
      {"meta", "<Super>"},      {"cmd", "<Super>"},       {"command", "<Super>"},
  };
  // Keys with a name of their own, in lower case as they are compared. A plus sign is written
  // "plus", since "+" separates the parts.
  static constexpr Name kKeys[] = {
      {"enter", "Return"},    {"return", "Return"},       {"tab", "Tab"},     {"space", "space"},
      {"escape", "Escape"},   {"esc", "Escape"},          {"backspace", "BackSpace"}, {"delete", "Delete"},
      {"insert", "Insert"},   {"home", "Home"},           {"end", "End"},     {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"}, {"up", "Up"},            {"down", "Down"},   {"left", "Left"},
      {"right", "Right"},     {"plus", "plus"},           {"minus", "minus"}, {"comma", "comma"},
      {"period", "period"},
  };
  auto lower = [](std::string_view part) {
    std::string out(part);
    // std::tolower is defined for unsigned char values, and a plain char of a non-ASCII byte may
    // be negative.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  std::vector<std::string_view> parts;
  // Adds at least one part, also for an empty text, so parts.back() below is valid. "ctrl+" gives
  // "ctrl" and an empty part, which matches no key and is refused.
  for (std::size_t start = 0;;) {
    auto plus = text.find('+', start);
    parts.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  std::string gtk;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto name = lower(parts[i]);
    auto found = std::find_if(std::begin(kModifiers), std::end(kModifiers), [&](const Name& m) { return m.given == name; });
    if (found == std::end(kModifiers)) return std::nullopt;
    // Two names of one modifier count once: "ctrl+cmdorctrl+s" gives "<Control>s".
    if (gtk.find(found->gtk) == std::string::npos) gtk += found->gtk;
  }
  const std::string key = lower(parts.back());
  if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0])) != 0) {
    gtk += key;
  } else if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f' &&
             std::all_of(key.begin() + 1, key.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
             std::stoi(key.substr(1)) >= 1 && std::stoi(key.substr(1)) <= 24) {
    // Reached for f1 to f24: "f5" gives "F5", while "f0" and "f25" fall through to the named keys
    // and are refused. The digits are tested before std::stoi, which throws on text without a
    // number.
    gtk += "F" + key.substr(1);
  } else {
    auto found = std::find_if(std::begin(kKeys), std::end(kKeys), [&](const Name& k) { return k.given == key; });
    if (found == std::end(kKeys)) return std::nullopt;
    gtk += found->gtk;
  }
  return gtk;
}

// Names each command as the page calls it and ties it to its handler. The two helpers add the
// prefix; they refer to the local table and are used within this function alone.
CommandTable menu_and_tray_commands() {
  CommandTable table;
  auto menu = [&table](std::string_view command, CommandHandler handler) {
    table[fmt::format("plugin:menu|{}", command)] = std::move(handler);
  };
  auto tray = [&table](std::string_view command, CommandHandler handler) {
    table[fmt::format("plugin:tray|{}", command)] = std::move(handler);
  };
  menu("new", on_main_thread(menu_new));
  menu("append", menu_add(Where::End));
  menu("prepend", menu_add(Where::Start));
  menu("insert", menu_add(Where::At));
  menu("remove", on_main_thread(menu_remove));
  menu("remove_at", on_main_thread(menu_remove_at));
  menu("items", on_main_thread(menu_items));
  menu("get", on_main_thread(menu_get));
  // The flag after each query tells on_node whether to rebuild: false for the getters, true for
  // the setters.
  menu("text", on_node([](Node& node, const CommandCall&) -> CommandAnswer { return utils::json_quote(node.text); },
                       false));
  menu("set_text", on_node(
                       [](Node& node, const CommandCall& call) -> CommandAnswer {
                         auto text = CommandArgs(call).text("text");
                         if (!text) return error::unexpected(std::move(text.error()));
                         node.text = std::move(*text);
                         return null_json();
                       },
                       true));
  menu("is_enabled",
       on_node([](Node& node, const CommandCall&) -> CommandAnswer { return bool_json(node.enabled); }, false));
  menu("set_enabled", on_node(
                          [](Node& node, const CommandCall& call) -> CommandAnswer {
                            auto enabled = CommandArgs(call).flag("enabled", true);
                            if (!enabled) return error::unexpected(std::move(enabled.error()));
                            node.enabled = *enabled;
                            return null_json();
                          },
                          true));
  menu("is_checked", on_node(
                         [](Node& node, const CommandCall&) -> CommandAnswer {
                           // Just a Check item has a state that the user can change, so for other
                           // kinds this is an error and not false.
                           if (node.kind != NodeKind::Check) return error::unexpected(fmt::format(kNotACheckItem, node.rid));
                           return bool_json(node.checked);
                         },
                         false));
  menu("set_checked", on_node(
                          [](Node& node, const CommandCall& call) -> CommandAnswer {
                            if (node.kind != NodeKind::Check) return error::unexpected(fmt::format(kNotACheckItem, node.rid));
                            auto checked = CommandArgs(call).flag("checked", false);
                            if (!checked) return error::unexpected(std::move(checked.error()));
                            node.checked = *checked;
                            return null_json();
                          },
                          true));
  menu("set_icon", on_node(
                       [](Node& node, const CommandCall& call) -> CommandAnswer {
                         auto icon = icon_at(call, "icon");
                         if (!icon) return error::unexpected(std::move(icon.error()));
                         // An absent icon clears the current one, and the item is drawn with its
                         // text alone.
                         node.icon = std::move(*icon);
                         return null_json();
                       },
                       true));
  menu("set_accelerator", on_node(set_accelerator, true));
  menu("popup", on_main_thread(menu_popup));
  menu("create_default", on_main_thread(menu_create_default));
  menu("set_as_window_menu", on_main_thread(menu_set_as_window_menu));
  menu("set_as_app_menu", on_main_thread(menu_set_as_app_menu));
  // These two are registered so that a page's call is answered with a text that names the command.
  menu("set_as_help_menu_for_nsapp", unsupported("set_as_help_menu_for_nsapp"));
  menu("set_as_windows_menu_for_nsapp", unsupported("set_as_windows_menu_for_nsapp"));

  tray("new", on_main_thread(tray_new));
  tray("get_by_id", on_main_thread(tray_get_by_id));
  tray("remove_by_id", on_main_thread(tray_remove_by_id));
  tray("set_icon", on_tray([](PageTray& t, const CommandCall& call) -> CommandAnswer {
         auto icon = icon_at(call, "icon");
         if (!icon) return error::unexpected(std::move(icon.error()));
         // The application's icon is the fallback for an absent one, so without the application
         // the tray stays as it is.
         if (!call.app) return null_json();
         t.icon = *icon ? std::move(**icon) : call.app->context.icon;
         if (auto ok = show_tray_icon(t); !ok) return error::unexpected(std::move(ok).error());
         return null_json();
       }));
  tray("set_menu", on_tray([](PageTray& t, const CommandCall& call) -> CommandAnswer {
         auto rid = CommandArgs(call).optional_unsigned("menu");
         if (!rid) return error::unexpected(std::move(rid.error()));
         // Stays null when no menu is given, which takes the tray's menu away. The id is checked
         // before the assignment, so a wrong one leaves the old menu in place.
         std::shared_ptr<Node> chosen;
         if (*rid) {
           auto found = resource_of<Node>(call, **rid);
           if (!found) return error::unexpected(std::move(found.error()));
           if (!(*found)->is_container()) return error::unexpected(fmt::format(kNotAMenu, **rid));
           chosen = *found;
         }
         t.menu = std::move(chosen);
         show_tray_menu(t);
         return null_json();
       }));
  tray("set_tooltip", on_tray([](PageTray& t, const CommandCall& call) -> CommandAnswer {
         auto tooltip = CommandArgs(call).optional_text("tooltip");
         if (!tooltip) return error::unexpected(std::move(tooltip.error()));
         t.tooltip = tooltip->value_or("");
         return null_json();
       }));
  tray("set_title", on_tray([](PageTray& t, const CommandCall& call) -> CommandAnswer {
         auto title = CommandArgs(call).optional_text("title");
         if (!title) return error::unexpected(std::move(title.error()));
         t.title = title->value_or("");
         app_indicator_set_label(t.indicator, t.title.c_str(), t.title.c_str());
         return null_json();
       }));
  tray("set_visible", on_tray([](PageTray& t, const CommandCall& call) -> CommandAnswer {
         auto visible = CommandArgs(call).flag("visible", true);
         if (!visible) return error::unexpected(std::move(visible.error()));
         t.visible = *visible;
         // Passive hides the tray but keeps the indicator with its icon, label and menu, so
         // showing it again needs no rebuild.
         app_indicator_set_status(t.indicator, t.visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
         return null_json();
       }));
  tray("set_temp_dir_path", on_tray([](PageTray& t, const CommandCall& call) -> CommandAnswer {
         auto path = CommandArgs(call).optional_text("path");
         if (!path) return error::unexpected(std::move(path.error()));
         utils::os::UniqueFd dir;
         if (*path) {
           // Checked before the tray is touched: a refused directory leaves the old one in use.
           dir = safe_icon_directory(call, **path);
           if (!dir) return error::unexpected(fmt::format(kUnsafeIconDirectory, **path));
         }
         t.icon_dir = *path ? std::optional<fs::path>(call.judged_paths.empty() ? **path : call.judged_paths.front())
                            : std::nullopt;
         // Without a path `dir` is empty, and show_tray_icon then opens the default directory. The
         // tray's old descriptor closes here; the register has its own copy.
         t.icon_dir_fd = std::move(dir);
         // Writes the icon into the new directory at once, and the register then deletes the file
         // in the old one.
         if (auto ok = show_tray_icon(t); !ok) return error::unexpected(std::move(ok).error());
         return null_json();
       }));
  tray("set_icon_as_template", unsupported("set_icon_as_template"));
  tray("set_show_menu_on_left_click", unsupported("set_show_menu_on_left_click"));
  return table;
}

}  // namespace brindle::desktop::shell
