/*
 * Answers the page's questions about windows, monitors and web views from GTK, and carries out a
 * few actions such as maximizing and printing. Most commands are small functions that window_query
 * or window_flag wraps: query_window finds the named window on the calling side, then runs the
 * function on the main thread, where GTK may be used. Positions and sizes leave here multiplied by
 * the scale factor, as GTK counts in logical pixels and the page is given physical ones. Commands
 * that need no particular window skip that path.
 */
#include "commands/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "shell/command_args.hpp"
#include "shell/detail/app_core.hpp"
#include "shell/main_thread_task.hpp"
#include "shell/test_hooks.hpp"
#include "utils/formats/json_writer.hpp"

namespace brindle::desktop::shell {
namespace {

// The print dialog as the test build records it.
constexpr std::string_view kPrintDialogRecord = R"({"kind":"print"})";

using WindowQuery = std::function<CommandAnswer(detail::WindowCore&)>;

std::string window_not_found(std::string_view label) { return fmt::format(kWindowNotFound, label); }

std::string bool_json(bool value) { return value ? "true" : "false"; }

// Writes the numbers as they come: callers multiply by the scale first, unlike with size_json.
std::string point_json(int x, int y) {
  utils::JsonWriter out;
  out.begin_object().field("x", x).field("y", y).end_object();
  return out.take();
}

// Does the scaling itself, so callers pass GTK's own numbers: 800 by 600 at scale 2 becomes 1600
// by 1200.
std::string size_json(int scale, int width, int height) {
  utils::JsonWriter out;
  out.begin_object().field("width", width * scale).field("height", height * scale).end_object();
  return out.take();
}

// Adds two members to an object the caller has already begun and must end.
void write_rectangle(utils::JsonWriter& out, const GdkRectangle& r, int scale) {
  out.key("position").begin_object().field("x", r.x * scale).field("y", r.y * scale).end_object();
  out.key("size").begin_object().field("width", r.width * scale).field("height", r.height * scale).end_object();
}

void write_monitor(utils::JsonWriter& out, GdkMonitor* monitor) {
  // No monitor is written as null, which also keeps the JSON valid when this is called inside an
  // array.
  if (monitor == nullptr) {
    out.null();
    return;
  }
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry{};
  GdkRectangle work_area{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work_area);
  out.begin_object().key("name");
  // GDK may know no model for a monitor; the name is then null, not an empty string.
  if (const char* model = gdk_monitor_get_model(monitor)) {
    out.string(model);
  } else {
    out.null();
  }
  write_rectangle(out, geometry, scale);
  // The work area has the same shape as the monitor itself, less what panels and docks reserve.
  out.key("workArea").begin_object();
  write_rectangle(out, work_area, scale);
  out.end_object().key("scaleFactor").f64(static_cast<double>(scale)).end_object();
}

std::string monitor_json(GdkMonitor* monitor) {
  utils::JsonWriter out;
  write_monitor(out, monitor);
  return out.take();
}

GdkDisplay* display_of(const detail::WindowCore& window) { return gtk_widget_get_display(window.window); }

// A window that is not realized has no GdkWindow yet; it counts as having no state, so the flags
// read from here are false.
GdkWindowState state_of(const detail::WindowCore& window) {
  GdkWindow* surface = gtk_widget_get_window(window.window);
  return surface != nullptr ? gdk_window_get_state(surface) : GdkWindowState{};
}

int scale_of(const detail::WindowCore& window) { return gtk_widget_get_scale_factor(window.window); }

// The primary monitor, else the first; none without a monitor.
GdkMonitor* primary_monitor(GdkDisplay* display) {
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

// Dark when the application asks for the dark variant or when the theme's own name says so, as
// "Adwaita-dark" does. Without settings, which means without a screen, the answer is light.
bool dark_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return false;
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  const bool dark = prefer_dark != FALSE || (name != nullptr && g_str_has_suffix(name, "-dark"));
  // g_object_get hands out a copy of the string that is ours to free; g_free accepts null.
  g_free(name);
  return dark;
}

// The window that the call names ({label?}, the caller's own by default),
// queried on the main thread.
runtime::Task<CommandAnswer> query_window(CommandCall call, WindowQuery query) {
  CommandArgs args(call);
  auto label = args.optional_text("label");
  if (!label) co_return error::unexpected(std::move(label.error()));
  std::string wanted = label->value_or(call.origin.window_label);
  // A shared pointer, so the WindowCore outlives the trip to the main thread even if its window
  // closes meanwhile.
  std::shared_ptr<detail::WindowCore> found;
  if (call.app) {
    for (const auto& window : call.app->windows_now()) {
      // A closed window can still be in the list, so the label alone is not enough.
      if (window->label == wanted && window->alive.load()) found = window;
    }
  }
  if (!found) co_return error::unexpected(window_not_found(wanted));
  auto run = [found, wanted, query = std::move(query)]() -> CommandAnswer {
    // Gone between the look-up and the main thread's turn.
    if (found->window == nullptr) return error::unexpected(window_not_found(wanted));
    return query(*found);
  };
  co_return co_await on_main(std::move(run));
}

CommandHandler window_query(WindowQuery query) {
  // The query is copied for each call, because the handler stays in the table and serves many.
  return [query = std::move(query)](CommandCall call) { return query_window(std::move(call), query); };
}

CommandHandler window_flag(std::function<bool(detail::WindowCore&)> flag) {
  return window_query([flag = std::move(flag)](detail::WindowCore& window) -> CommandAnswer {
    return bool_json(flag(window));
  });
}

// Must run on the main thread, as it asks GDK directly. The point is in physical pixels, the same
// as the positions this kind returns.
CommandAnswer monitor_at_point(CommandCall call) {
  CommandArgs args(call);
  auto x = args.integer("x");
  if (!x) return error::unexpected(std::move(x.error()));
  auto y = args.integer("y");
  if (!y) return error::unexpected(std::move(y.error()));
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::string("null");
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle r{};
    gdk_monitor_get_geometry(monitor, &r);
    // The far edges are excluded, so a point between two neighbours belongs to one of them. A
    // monitor at x 1920, 1280 wide, at scale 2 covers 3840 to 6399; 6400 is outside. Should
    // monitors overlap, the first in GDK's order wins.
    if (*x >= r.x * scale && *x < (r.x + r.width) * scale && *y >= r.y * scale && *y < (r.y + r.height) * scale) {
      return monitor_json(monitor);
    }
  }
  return std::string("null");
}

}  // namespace

CommandTable window_commands() {
  CommandTable table;
  // Holds `table` by reference, so it is of use only while this function runs.
  auto add = [&table](std::string_view command, CommandHandler handler) {
    table[fmt::format("plugin:window|{}", command)] = std::move(handler);
  };
  // Reads nothing but labels and the alive flag, so it needs no turn on the main thread.
  add("get_all_windows", [](CommandCall call) -> runtime::Task<CommandAnswer> {
    utils::JsonWriter out;
    out.begin_array();
    if (call.app) {
      for (const auto& window : call.app->windows_now()) {
        if (window->alive.load()) out.string(window->label);
      }
    }
    co_return out.end_array().take();
  });
  add("title", window_query([](detail::WindowCore& w) -> CommandAnswer {
    // Null when no title was set; the page gets "" then.
    const char* title = gtk_window_get_title(GTK_WINDOW(w.window));
    return utils::json_quote(title != nullptr ? title : "");
  }));
  // The theme belongs to the whole application, so the window makes no difference to the answer,
  // but an unknown label is still an error.
  add("theme", window_query([](detail::WindowCore&) -> CommandAnswer {
    return utils::json_quote(dark_theme() ? "dark" : "light");
  }));
  add("scale_factor", window_query([](detail::WindowCore& w) -> CommandAnswer {
    utils::JsonWriter out;
    out.f64(static_cast<double>(scale_of(w)));
    return out.take();
  }));
  add("inner_size", window_query([](detail::WindowCore& w) -> CommandAnswer {
    int width = 0;
    int height = 0;
    // The size without the window manager's frame; outer_size includes it.
    gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
    return size_json(scale_of(w), width, height);
  }));
  add("outer_size", window_query([](detail::WindowCore& w) -> CommandAnswer {
    GdkWindow* surface = gtk_widget_get_window(w.window);
    GdkRectangle frame{};
    // Before the window is realized there is no frame to measure, and the zeros set above are the
    // answer; outer_position does the same.
    if (surface != nullptr) gdk_window_get_frame_extents(surface, &frame);
    return size_json(scale_of(w), frame.width, frame.height);
  }));
  add("inner_position", window_query([](detail::WindowCore& w) -> CommandAnswer {
    int x = 0;
    int y = 0;
    // The origin of the window's content on the screen, where outer_position gives the corner of
    // the frame. Without a surface it stays 0, 0.
    if (GdkWindow* surface = gtk_widget_get_window(w.window)) gdk_window_get_origin(surface, &x, &y);
    const int scale = scale_of(w);
    return point_json(x * scale, y * scale);
  }));
  add("outer_position", window_query([](detail::WindowCore& w) -> CommandAnswer {
    GdkWindow* surface = gtk_widget_get_window(w.window);
    GdkRectangle frame{};
    if (surface != nullptr) gdk_window_get_frame_extents(surface, &frame);
    const int scale = scale_of(w);
    return point_json(frame.x * scale, frame.y * scale);
  }));
  add("cursor_position", window_query([](detail::WindowCore& w) -> CommandAnswer {
    GdkSeat* seat = gdk_display_get_default_seat(display_of(w));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0;
    int y = 0;
    // Measured on the whole screen, not within the window; the window serves for its display and
    // its scale. Without a pointer device the answer is 0, 0.
    if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
    const int scale = scale_of(w);
    return point_json(x * scale, y * scale);
  }));
  add("current_monitor", window_query([](detail::WindowCore& w) -> CommandAnswer {
    GdkWindow* surface = gtk_widget_get_window(w.window);
    // A window without a surface is on no monitor yet, which monitor_json turns into null.
    return monitor_json(surface != nullptr ? gdk_display_get_monitor_at_window(display_of(w), surface) : nullptr);
  }));
  add("primary_monitor", window_query([](detail::WindowCore& w) -> CommandAnswer {
    return monitor_json(primary_monitor(display_of(w)));
  }));
  add("available_monitors", window_query([](detail::WindowCore& w) -> CommandAnswer {
    GdkDisplay* display = display_of(w);
    utils::JsonWriter out;
    out.begin_array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) write_monitor(out, gdk_display_get_monitor(display, i));
    return out.end_array().take();
  }));
  // Names no window, so it does not pass through query_window and has to move to the main thread
  // by itself.
  add("monitor_from_point", [](CommandCall call) -> runtime::Task<CommandAnswer> {
    auto run = [call = std::move(call)]() { return monitor_at_point(call); };
    co_return co_await on_main(std::move(run));
  });
  add("is_maximized", window_flag([](detail::WindowCore& w) { return gtk_window_is_maximized(GTK_WINDOW(w.window)) != FALSE; }));
  // GTK 3 has no getter for minimized, fullscreen or above, so these three read the state bits
  // that GDK keeps from the window manager.
  add("is_minimized", window_flag([](detail::WindowCore& w) { return (state_of(w) & GDK_WINDOW_STATE_ICONIFIED) != 0; }));
  add("is_fullscreen", window_flag([](detail::WindowCore& w) { return (state_of(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0; }));
  add("is_always_on_top", window_flag([](detail::WindowCore& w) { return (state_of(w) & GDK_WINDOW_STATE_ABOVE) != 0; }));
  add("is_focused", window_flag([](detail::WindowCore& w) { return gtk_window_is_active(GTK_WINDOW(w.window)) != FALSE; }));
  // GTK's own visible flag: a minimized or covered window still counts as visible.
  add("is_visible", window_flag([](detail::WindowCore& w) { return gtk_widget_is_visible(w.window) != FALSE; }));
  add("is_decorated", window_flag([](detail::WindowCore& w) { return gtk_window_get_decorated(GTK_WINDOW(w.window)) != FALSE; }));
  add("is_resizable", window_flag([](detail::WindowCore& w) { return gtk_window_get_resizable(GTK_WINDOW(w.window)) != FALSE; }));
  // GTK maximizes what it lets resize.
  add("is_maximizable", window_flag([](detail::WindowCore& w) { return gtk_window_get_resizable(GTK_WINDOW(w.window)) != FALSE; }));
  // GTK has no property for this; an ordinary window is taken to be one that can be minimized, a
  // dialog or utility window not.
  add("is_minimizable", window_flag([](detail::WindowCore& w) {
    return gtk_window_get_type_hint(GTK_WINDOW(w.window)) == GDK_WINDOW_TYPE_HINT_NORMAL;
  }));
  add("is_closable", window_flag([](detail::WindowCore& w) { return gtk_window_get_deletable(GTK_WINDOW(w.window)) != FALSE; }));
  add("is_enabled", window_flag([](detail::WindowCore& w) { return gtk_widget_get_sensitive(w.window) != FALSE; }));
  add("internal_toggle_maximize", window_query([](detail::WindowCore& w) -> CommandAnswer {
    GtkWindow* window = GTK_WINDOW(w.window);
    // A window of fixed size is left as it is, and the page gets the same null as after a toggle.
    if (gtk_window_get_resizable(window) == FALSE) return std::string("null");
    if (gtk_window_is_maximized(window) != FALSE) {
      gtk_window_unmaximize(window);
    } else {
      // This is a request to the window manager, so is_maximized may give the old answer for a
      // moment.
      gtk_window_maximize(window);
    }
    return std::string("null");
  }));
  return table;
}

CommandTable webview_commands() {
  CommandTable table;
  auto add = [&table](std::string_view command, CommandHandler handler) {
    table[fmt::format("plugin:webview|{}", command)] = std::move(handler);
  };
  add("get_all_webviews", [](CommandCall call) -> runtime::Task<CommandAnswer> {
    utils::JsonWriter out;
    out.begin_array();
    if (call.app) {
      for (const auto& window : call.app->windows_now()) {
        // A window without a page link has no web view to list.
        if (!window->alive.load() || !window->page_link) continue;
        out.begin_object()
            .field("label", window->page_link->webview_label())
            .field("windowLabel", window->page_link->window_label())
            .end_object();
      }
    }
    co_return out.end_array().take();
  });
  // The web view of a window is its only one and carries its label.
  add("webview_position", window_query([](detail::WindowCore& w) -> CommandAnswer {
    // The web view can be gone while its window still stands, so each command that uses it tests
    // for null first.
    if (w.webview == nullptr) return error::unexpected(window_not_found(w.label));
    int x = 0;
    int y = 0;
    // Maps the view's top left corner into the window, so the result is relative to the window and
    // not to the screen. With 30 pixels of menu bar above the view and scale 2, y is 60.
    gtk_widget_translate_coordinates(GTK_WIDGET(w.webview), w.window, 0, 0, &x, &y);
    const int scale = scale_of(w);
    return point_json(x * scale, y * scale);
  }));
  add("webview_size", window_query([](detail::WindowCore& w) -> CommandAnswer {
    if (w.webview == nullptr) return error::unexpected(window_not_found(w.label));
    GtkWidget* view = GTK_WIDGET(w.webview);
    return size_json(scale_of(w), gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view));
  }));
  add("print", window_query([](detail::WindowCore& w) -> CommandAnswer {
    if (w.webview == nullptr) return error::unexpected(window_not_found(w.label));
    // The test build records the dialog; an answer stands for the user's.
    if (auto* hooks = test_hooks()) {
      // An answer from the hook ends the command before a print operation is created, so no dialog
      // opens.
      if (hooks->answer_dialog(std::string(kPrintDialogRecord))) return std::string("null");
    }
    // The print dialog runs a loop of its own: it is shown from a job of
    // its own, so that this answer goes out as it opens.
    WebKitPrintOperation* operation = webkit_print_operation_new(w.webview);
    GtkWindow* parent = GTK_WINDOW(w.window);
    // The window may be destroyed before the job runs, so the job holds a reference of its own and
    // drops it after the dialog. It also drops the one that webkit_print_operation_new gave. The
    // page's null says that the dialog was queued, not that anything was printed.
    post_to_main([operation, parent = GTK_WINDOW(g_object_ref(parent))] {
      webkit_print_operation_run_dialog(operation, parent);
      g_object_unref(operation);
      g_object_unref(parent);
    });
    return std::string("null");
  }));
  add("internal_toggle_devtools", window_query([](detail::WindowCore& w) -> CommandAnswer {
#ifdef NDEBUG
    (void)w;
    // A release build refuses before it looks at the web view, though an unknown label still gets
    // its own error first.
    return error::unexpected(std::string(kDevtoolsDisabled));
#else
    if (w.webview == nullptr) return error::unexpected(window_not_found(w.label));
    WebKitWebInspector* devtools = webkit_web_view_get_inspector(w.webview);
    // The inspector has a web view of its own only while it is open, which tells this toggle
    // whether to close or show it.
    if (webkit_web_inspector_get_web_view(devtools) != nullptr) {
      webkit_web_inspector_close(devtools);
    } else {
      webkit_web_inspector_show(devtools);
    }
    return std::string("null");
#endif
  }));
  return table;
}

}  // namespace brindle::desktop::shell
