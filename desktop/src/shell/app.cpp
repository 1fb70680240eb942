/*
 * Puts one application together from what the Builder has collected and runs the GTK loop on the
 * calling thread until it ends. The plug-ins' early checks come before the display is opened; the
 * shared core with its runtime, event bus and dispatcher comes next, followed by the plug-ins'
 * setups, the window and, inside the loop, the setup hook. Application handles share that core, so
 * copies of one act on the same state. Events for the pages are posted to the main thread.
 */
#include "shell/app.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "runtime/runtime.hpp"
#include "shell/detail/app_core.hpp"
#include "shell/detail/webview.hpp"
#include "shell/event_bus.hpp"
#include "shell/exit.hpp"
#include "shell/main_thread.hpp"
#include "shell/start_path.hpp"
#include "shell/test_hooks.hpp"
#include "utils/formats/json_reader.hpp"
#include "utils/formats/json_writer.hpp"

namespace brindle::desktop::shell {

// The program's names as the window manager sees them: WM_CLASS
// ("brindle-desktop", "Brindle"), matching the desktop entry's
// StartupWMClass=Brindle.
inline constexpr const char* kProgramName = "brindle-desktop";
inline constexpr const char* kProgramClass = "Brindle";

std::shared_ptr<detail::AppCore> detail::core_of(const AppHandle& app) { return app.core_; }

runtime::Runtime& AppHandle::runtime() const { return *core_->runtime; }

StateRegistry& AppHandle::states() const { return core_->states; }

const ShellContext& AppHandle::context() const { return core_->context; }

std::filesystem::path AppHandle::resource_dir() const {
  // Test build: the hooks may name a directory in the program's place.
  if (auto* hooks = test_hooks()) {
    // A hook that names no directory falls through to the real one.
    if (auto dir = hooks->resource_dir()) return *dir;
  }
  return shell::resource_dir();
}

std::optional<WindowHandle> AppHandle::get_webview_window(std::string_view label) const {
  for (const auto& window : core_->windows_now()) {
    // A window may still be listed after it has gone, so the label alone is not enough.
    if (window->label == label && window->alive.load()) return WindowHandle(window);
  }
  return std::nullopt;
}

ShellResult<void> AppHandle::emit(std::string_view event, std::string_view payload_json) const {
  if (!utils::parse_json(payload_json)) {
    return error::unexpected(fmt::format("event {}: the payload is not JSON", event));
  }
  bool shown = false;
  // Checked at the time of the call: a page can still go away before the posted work runs, so
  // success means posted, not received.
  for (const auto& window : core_->windows_now()) shown = shown || window->shows_application_page.load();
  if (!shown) return error::unexpected(fmt::format("event {}: no web view shows the application's page", event));
  // Posted, never waited for: a task that sends while the main thread
  // waits for one of its locks must not stop.
  post_to_main([core = core_, name = std::string(event), payload = std::string(payload_json)] {
    // Runs later on the main thread, hence the copies: the caller's views may be gone by then, and
    // the captured pointer keeps the core alive.
    detail::send_event_to_pages(*core, name, payload);
  });
  if (auto* hooks = test_hooks()) {
    // The payload goes in unquoted, which gives valid JSON only because it was parsed above; the
    // event name is plain text and needs quoting.
    hooks->record("events", fmt::format("{{\"event\":{},\"payload\":{}}}", utils::json_quote(event), payload_json));
  }
  return {};
}

Builder& Builder::built_in_kinds(BuiltInKinds kinds) {
  built_in_kinds_ = std::move(kinds);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_event_handler_ = std::move(handler);
  return *this;
}

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(CommandTable commands) {
  app_commands_ = std::move(commands);
  return *this;
}

ShellResult<void> Builder::run(ShellContext context) {
  // In order of registration; the first failure ends the run before GTK is touched.
  for (const auto& plugin : plugins_) {
    if (!plugin.before_display) continue;
    if (auto ready = plugin.before_display(context); !ready) {
      return error::unexpected(fmt::format("plugin {}: {}", plugin.name, ready.error()));
    }
  }

  g_set_prgname(kProgramName);
  // Unlike gtk_init, this returns when no display can be opened, so the caller gets a text instead
  // of an ended process.
  if (!gtk_init_check(nullptr, nullptr)) return error::unexpected(std::string("cannot open the display"));
  // After the init, which sets the class from the program's name.
  gdk_set_program_class(kProgramClass);
  claim_main_thread();

  auto app = std::make_shared<detail::AppCore>();
  // `context` is moved from here on; later steps read app->context.
  app->context = std::move(context);
  app->runtime = std::make_unique<runtime::Runtime>();
  app->window_event_handler = window_event_handler_;
  app->events = std::make_shared<EventBus>();
  // The event bus has to exist by now, since the built-in kinds are given it.
  CommandTable plugin_commands = built_in_kinds_ ? built_in_kinds_(app->context, app->events) : CommandTable{};
  for (auto& plugin : plugins_) plugin_commands.merge(plugin.commands);
  // The application's commands are moved out of the builder, so a builder is good for one run.
  app->dispatcher = std::make_shared<CommandDispatcher>(app->context.authority, std::move(plugin_commands),
                                                        std::move(app_commands_), app);
  AppHandle handle(app);

  // No window is listed yet: a setup that looks for one finds nothing, and emit fails.
  for (const auto& plugin : plugins_) {
    if (!plugin.setup) continue;
    if (auto ready = plugin.setup(handle); !ready) {
      return error::unexpected(fmt::format("plugin {}: {}", plugin.name, ready.error()));
    }
  }

  {
    // Made before the lock is taken, so the mutex is held only for the insertion.
    auto window = detail::create_main_window(app);
    std::lock_guard lock(app->windows_mutex);
    app->windows.push_back(std::move(window));
  }
  if (auto* hooks = test_hooks()) hooks->app_ready(handle);

  // The setup hook runs inside the loop, once it turns, as the first thing.
  post_to_main([setup = setup_, handle] {
    // The hook is optional, and calling an empty std::function would throw.
    if (!setup) return;
    if (auto done = setup(handle); !done) {
      std::fputs(fmt::format(kSetupFailed, done.error()).append("\n").c_str(), stderr);
      // run is still inside gtk_main here and cannot return the failure, so the process ends with
      // status 101.
      exit_process(101);
    }
  });
  gtk_main();
  return {};
}

}  // namespace brindle::desktop::shell
