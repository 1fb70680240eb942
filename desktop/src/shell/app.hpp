#pragma once
// The window shell: a small layer of our own over GTK 3 and WebKitGTK 4.1
// (behind this plain header). One application per process with one
// runtime, a state registry, the window "main" with its web view, the
// application scheme, the command channel and the events to the page.
//
//   Builder builder;
//   builder.on_window_event(handler).plugin(single_instance_plugin(cb)) ... .setup(step);
//   auto ran = builder.run(std::move(context));  // returns when the loop ends
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/configuration.hpp"
#include "shell/commands.hpp"
#include "shell/result.hpp"
#include "shell/state_registry.hpp"

namespace brindle::runtime {
class Runtime;
}  // namespace brindle::runtime

namespace brindle::desktop::shell {

class AppHandle;

namespace detail {
struct AppCore;
struct WindowCore;
std::shared_ptr<AppCore> core_of(const AppHandle& app);
}  // namespace detail

// One file of the user interface, as the application scheme answers it.
struct Asset {
  std::string bytes;
  std::string content_type;
};

// The answers of the application scheme (the embedded asset table).
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // The asset for the path of a requested address, as the page sent it
  // (percent-escapes not yet decoded). Nothing: the scheme answers 404.
  virtual std::optional<Asset> resolve(std::string_view path) const = 0;
};

struct WindowSettings {
  std::string label;
  std::string title;
  int width = 0;  // inner size at creation, logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool center = true;
  bool resizable = true;
  bool decorations = true;
};

// 8-bit RGBA, rows top to bottom without gaps.
struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// What the window shell reads of the application context.
struct ShellContext {
  std::string identifier;
  // The whole configuration record, as the inspector shows it.
  config::ApplicationConfig config;
  // The application kind's answers.
  std::string product_name;
  std::string version;
  WindowSettings window;
  Icon icon;
  std::shared_ptr<const AssetSource> assets;
  std::shared_ptr<const CommandAuthority> authority;
  // Development builds: the page comes from this server, whose origin the
  // channel then serves as well.
  std::optional<std::string> development_url;
};

struct WindowEvent {
  enum class Kind { CloseRequested, Resized, Moved, Focused, Unfocused, DragOver, DragDrop, DragLeave, Destroyed };
  Kind kind = Kind::Resized;
  std::vector<std::string> uris;  // DragDrop: the dropped files' addresses

  // CloseRequested: the window stays open.
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

class WindowHandle {
 public:
  explicit WindowHandle(std::shared_ptr<detail::WindowCore> core) : core_(std::move(core)) {}
  const std::string& label() const;
  // The application the window belongs to.
  AppHandle app() const;
  // Each a request of its own, from any thread; a window that is gone fails.
  ShellResult<void> show() const;
  ShellResult<void> set_focus() const;
  ShellResult<void> unminimize() const;

 private:
  std::shared_ptr<detail::WindowCore> core_;
};

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

  runtime::Runtime& runtime() const;
  StateRegistry& states() const;
  const ShellContext& context() const;
  // The application's resource directory: the start path's directory (the
  // daemon and the log relay lie beside the program); empty when the
  // program's own path cannot be read.
  std::filesystem::path resource_dir() const;
  // The window of that label with its web view, when there is one.
  std::optional<WindowHandle> get_webview_window(std::string_view label) const;
  // Calls window.__BRINDLE_EVENT__(event, payload) in every web view that
  // shows the application's page; fails when payload_json is not JSON or
  // no such web view exists. From any thread.
  ShellResult<void> emit(std::string_view event, std::string_view payload_json) const;

 private:
  friend std::shared_ptr<detail::AppCore> detail::core_of(const AppHandle& app);
  std::shared_ptr<detail::AppCore> core_;
};

using WindowEventHandler = std::function<void(const WindowHandle&, WindowEvent&)>;
using SetupHook = std::function<ShellResult<void>(const AppHandle&)>;

struct Plugin {
  std::string name;
  // Before the display is opened (the single-instance check); a failure
  // ends the run with its text.
  std::function<ShellResult<void>(const ShellContext&)> before_display;
  // Once the application exists, before its window is made.
  std::function<ShellResult<void>(const AppHandle&)> setup;
  // The kind's commands, behind the authority.
  CommandTable commands;
};

class EventBus;

// The kinds every page has (path, application, events, resources, window,
// web view, image), made once the application's event layer exists; they
// come before the plug-ins' commands.
using BuiltInKinds = std::function<CommandTable(const ShellContext& context, std::shared_ptr<EventBus> events)>;

class Builder {
 public:
  Builder& built_in_kinds(BuiltInKinds kinds);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& plugin(Plugin plugin);
  Builder& setup(SetupHook hook);
  // The application's own commands.
  Builder& invoke_handler(CommandTable commands);

  // Opens the display, makes the runtime, the application and its window,
  // runs the setup hook inside the loop and the loop itself. Returns when
  // the loop ends, or the failure that kept it from starting. A setup
  // failure ends the process: "Failed to setup app: " and the error.
  ShellResult<void> run(ShellContext context);

  const std::vector<Plugin>& plugins() const { return plugins_; }

 private:
  BuiltInKinds built_in_kinds_;
  WindowEventHandler window_event_handler_;
  std::vector<Plugin> plugins_;
  SetupHook setup_;
  CommandTable app_commands_;
};

// "Failed to setup app: <error>".
inline constexpr std::string_view kSetupFailed = "Failed to setup app: {}";

}  // namespace brindle::desktop::shell
