// The window "main": a GtkWindow from the configuration's settings, its
// icon, its minimum size given to the window manager, files dropped onto
// the window (not the web view), and its events for the handler.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "shell/detail/app_core.hpp"
#include "shell/resources.hpp"
#include "shell/detail/webview.hpp"
#include "shell/main_thread.hpp"
#include "shell/test_hooks.hpp"
#include "utils/formats/json_writer.hpp"

namespace brindle::desktop::shell {
namespace detail {
namespace {

// The one drop format the window accepts. GTK hands it over as a list of URIs, so a dropped file
// arrives as a file address and not as a path.
constexpr const char* kUriListTarget = "text/uri-list";

// One heap object serves all the signal handlers of a window: create_main_window allocates it and
// on_destroy deletes it. Its pointers are weak, so a connected signal keeps neither the
// application nor the window alive, and a handler has to lock them before use.
struct WindowData {
  std::weak_ptr<AppCore> app;
  std::weak_ptr<WindowCore> window;
};

constexpr const char* kind_name(WindowEvent::Kind kind) {
  switch (kind) {
    case WindowEvent::Kind::CloseRequested: return "CloseRequested";
    case WindowEvent::Kind::Resized: return "Resized";
    case WindowEvent::Kind::Moved: return "Moved";
    case WindowEvent::Kind::Focused: return "Focused";
    case WindowEvent::Kind::Unfocused: return "Unfocused";
    case WindowEvent::Kind::DragOver: return "DragOver";
    case WindowEvent::Kind::DragDrop: return "DragDrop";
    case WindowEvent::Kind::DragLeave: return "DragLeave";
    case WindowEvent::Kind::Destroyed: return "Destroyed";
  }
  // Reached only by a value outside the listed kinds. With no default in the switch, the compiler
  // can warn when a new kind has no name here.
  return "Unknown";
}

// Does nothing unless test hooks are installed. The line leaves out "uris" when the event has
// none, and its "uri" is the address the view last committed, not one still loading.
void record_event(const WindowCore& window, const WindowEvent& event) {
  auto* hooks = test_hooks();
  if (hooks == nullptr) return;
  utils::JsonWriter line;
  line.begin_object().field("window", window.label).field("event", kind_name(event.kind));
  if (!event.uris.empty()) {
    line.key("uris").begin_array();
    for (const auto& uri : event.uris) line.string(uri);
    line.end_array();
  }
  line.field("uri", current_uri(window)).end_object();
  hooks->record("window_events", line.take());
}

// Recorded before the handler runs, so the record shows the event even if the handler then acts on
// the window. The event is passed by reference because the handler answers through it: on_delete
// reads close_prevented afterwards.
void deliver_to(const std::shared_ptr<AppCore>& app, const std::shared_ptr<WindowCore>& window, WindowEvent& event) {
  record_event(*window, event);
  if (app->window_event_handler) app->window_event_handler(WindowHandle(window), event);
}

// An event that arrives after the application or the window has gone is dropped without a record.
void deliver(WindowData* data, WindowEvent& event) {
  auto app = data->app.lock();
  auto window = data->window.lock();
  if (!app || !window) return;
  deliver_to(app, window, event);
}

void deliver_kind(WindowData* data, WindowEvent::Kind kind) {
  WindowEvent event;
  event.kind = kind;
  deliver(data, event);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  WindowEvent event;
  event.kind = WindowEvent::Kind::CloseRequested;
  deliver(static_cast<WindowData*>(data), event);
  // TRUE ends the signal and the window stays open. FALSE lets GTK go on to its default, which
  // destroys the window and so leads to on_destroy.
  return event.close_prevented ? TRUE : FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  deliver_kind(static_cast<WindowData*>(data), WindowEvent::Kind::Resized);
  // FALSE lets GtkWindow's own handler run next, which lays the contents out for the new size.
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
  deliver_kind(static_cast<WindowData*>(data), WindowEvent::Kind::Focused);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
  deliver_kind(static_cast<WindowData*>(data), WindowEvent::Kind::Unfocused);
  return FALSE;
}

// Comes repeatedly while the pointer moves over the window. Returning FALSE doesn't refuse the
// drop, because GTK_DEST_DEFAULT_ALL has GTK answer the motion itself.
gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
  deliver_kind(static_cast<WindowData*>(data), WindowEvent::Kind::DragOver);
  return FALSE;
}

// GTK also emits this just before a drop, so a DragLeave doesn't mean that no DragDrop follows.
void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  deliver_kind(static_cast<WindowData*>(data), WindowEvent::Kind::DragLeave);
}

void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint, guint,
                  gpointer data) {
  auto* window_data = static_cast<WindowData*>(data);
  std::vector<std::string> uris;
  // Null when the data holds no URI list; the drop is then still delivered, with an empty list.
  // The array belongs to this function, so its strings are copied before it is freed.
  if (gchar** list = gtk_selection_data_get_uris(selection)) {
    for (gchar** uri = list; *uri != nullptr; ++uri) uris.emplace_back(*uri);
    g_strfreev(list);
  }
  if (auto window = window_data->window.lock()) deliver_drop(window, std::move(uris));
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* window_data = static_cast<WindowData*>(data);
  if (auto window = window_data->window.lock()) {
    // Cleared first, so that calls from other threads are refused from here on. The null pointers
    // below stop the work already posted to the main thread.
    window->alive.store(false);
    window->shows_application_page.store(false);
    window->window = nullptr;
    window->webview = nullptr;
    // Its page's open files and watchers go with it.
    if (window->page_link) window->page_link->resources().close_all();
  }
  // Sent after the state is cleared: a handler that calls show() on the handle now gets the "is
  // gone" error. The data must outlive this call, so it is deleted last.
  deliver_kind(window_data, WindowEvent::Kind::Destroyed);
  delete window_data;
}

// The pixel data must be exactly four bytes per pixel in rows without padding: a 32 by 32 icon
// needs 4096 bytes, 128 to a row. Any other size leaves the window without this icon, since GTK
// would otherwise read past the buffer.
void set_icon(GtkWindow* window, const Icon& icon) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    return;
  }
  GdkPixbuf* borrowed = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                 icon.height, icon.width * 4, nullptr, nullptr);
  // The window keeps its own copy: the context's bytes are only borrowed.
  GdkPixbuf* owned = gdk_pixbuf_copy(borrowed);
  gtk_window_set_icon(window, owned);
  g_object_unref(owned);
  g_object_unref(borrowed);
}

}  // namespace

void deliver_drop(const std::shared_ptr<WindowCore>& window, std::vector<std::string> uris) {
  auto app = window->app.lock();
  if (!app) return;
  WindowEvent event;
  event.kind = WindowEvent::Kind::DragDrop;
  event.uris = std::move(uris);
  deliver_to(app, window, event);
}

// Main thread only. The signal data and the page link hold the window weakly, so the caller must
// keep the returned pointer for events to be delivered.
std::shared_ptr<WindowCore> create_main_window(const std::shared_ptr<AppCore>& app) {
  const WindowSettings& settings = app->context.window;
  auto core = std::make_shared<WindowCore>();
  core->app = app;
  core->label = settings.label;

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget);
  // Set before attach_webview, which packs the view into this widget.
  core->window = widget;
  gtk_window_set_title(window, settings.title.c_str());
  gtk_window_set_default_size(window, settings.width, settings.height);
  GdkGeometry geometry{};
  geometry.min_width = settings.min_width;
  geometry.min_height = settings.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, settings.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(window, settings.decorations ? TRUE : FALSE);
  if (settings.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  set_icon(window, app->context.icon);

  auto* data = new WindowData{app, core};
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), data);
  g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), data);
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus_in), data);
  g_signal_connect(widget, "focus-out-event", G_CALLBACK(on_focus_out), data);

  attach_webview(app, core);

  // Dropped files belong to the window: the web view's own drop handling
  // (which would navigate to a dropped file) is removed, so a drop falls
  // through to the window, whose handler receives it.
  gtk_drag_dest_unset(GTK_WIDGET(core->webview));
  GtkTargetEntry uri_list{const_cast<gchar*>(kUriListTarget), 0, 0};
  // With the default flags GTK requests the data on a drop and finishes the drag itself, so
  // on_drag_data makes no finishing call.
  gtk_drag_dest_set(widget, GTK_DEST_DEFAULT_ALL, &uri_list, 1, GDK_ACTION_COPY);
  g_signal_connect(widget, "drag-motion", G_CALLBACK(on_drag_motion), data);
  g_signal_connect(widget, "drag-leave", G_CALLBACK(on_drag_leave), data);
  g_signal_connect(widget, "drag-data-received", G_CALLBACK(on_drag_data), data);
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), data);

  gtk_widget_show_all(widget);
  return core;
}

}  // namespace detail

const std::string& WindowHandle::label() const { return core_->label; }

// A window lives inside its application, which lives as long as the process.
AppHandle WindowHandle::app() const { return AppHandle(core_->app.lock()); }

namespace {

// Done at once on the main thread, posted from any other (never waited
// for: the main thread may be waiting for the caller).
template <class F>
ShellResult<void> on_live_window(const std::shared_ptr<detail::WindowCore>& core, F act) {
  // Success means only that the window was alive at this check; a posted action may still find it
  // destroyed and do nothing.
  if (!core->alive.load()) return error::unexpected(fmt::format("window {} is gone", core->label));
  // The copied pointer keeps the core alive until a posted action runs. The widget is tested again
  // there because the window may be destroyed in between.
  auto run = [core, act] {
    if (core->window != nullptr) act(GTK_WINDOW(core->window));
  };
  if (on_main_thread()) {
    run();
  } else {
    post_to_main(run);
  }
  return {};
}

}  // namespace

ShellResult<void> WindowHandle::show() const {
  return on_live_window(core_, [](GtkWindow* window) {
    gtk_widget_show(GTK_WIDGET(window));
    // A window unmapped from outside (by another X client) is still shown
    // for GTK, whose show then does nothing: map it again directly.
    if (GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window))) gdk_window_show(surface);
  });
}

ShellResult<void> WindowHandle::set_focus() const {
  return on_live_window(core_, [](GtkWindow* window) { gtk_window_present(window); });
}

ShellResult<void> WindowHandle::unminimize() const {
  return on_live_window(core_, [](GtkWindow* window) { gtk_window_deiconify(window); });
}

}  // namespace brindle::desktop::shell
