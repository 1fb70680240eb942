#pragma once
// The shell's own state behind AppHandle and WindowHandle, shared by its
// GTK files (and the test build's hooks). GTK objects are touched on the
// main thread only; their types are only declared here.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/commands.hpp"
#include "shell/event_bus.hpp"
#include "shell/page_link.hpp"
#include "shell/state_registry.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace brindle::desktop::shell::detail {

struct AppCore;

struct WindowCore {
  std::weak_ptr<AppCore> app;
  std::string label;
  GtkWidget* window = nullptr;  // main thread only; null once destroyed
  WebKitWebView* webview = nullptr;
  // For other threads: the window is not destroyed; its page is of the
  // application's origin (set as a load commits).
  std::atomic<bool> alive{true};
  std::atomic<bool> shows_application_page{false};
  // The address of the page the web view shows: the last committed load.
  // (WebKit's own "uri" keeps the address of a load stopped as it began.)
  std::string committed_uri;  // main thread only
  // Test build: top-level loads the navigation guard lets pass once.
  int guard_passes = 0;
  // The user scripts the shell gave the web view (WebKit lists none back).
  std::vector<std::string> user_scripts;
  // The web view as the kinds' commands reach it (its resource table).
  std::shared_ptr<PageLink> page_link;
};

struct AppCore {
  ShellContext context;
  std::unique_ptr<runtime::Runtime> runtime;
  StateRegistry states;
  std::shared_ptr<const CommandDispatcher> dispatcher;
  std::shared_ptr<EventBus> events;
  WindowEventHandler window_event_handler;
  // Added on the main thread, read from any.
  mutable std::mutex windows_mutex;
  std::vector<std::shared_ptr<WindowCore>> windows;

  std::vector<std::shared_ptr<WindowCore>> windows_now() const {
    std::lock_guard lock(windows_mutex);
    return windows;
  }
};

// The application's page origin ("brindle://localhost"), and in
// development builds the development server's.
bool is_application_origin(const AppCore& app, std::string_view uri);

// The window "main" with its web view, showing the start page.
std::shared_ptr<WindowCore> create_main_window(const std::shared_ptr<AppCore>& app);

// Main thread: the address of the page a window's web view shows ("" before
// its first load commits).
std::string current_uri(const WindowCore& window);

// Main thread: files dropped onto the window, as its drop handler takes them.
void deliver_drop(const std::shared_ptr<WindowCore>& window, std::vector<std::string> uris);

}  // namespace brindle::desktop::shell::detail
