/*
 * Assembles the application through a shell builder, then hands it a context and stays in the
 * shell's loop until that ends. Window events and second launches come back through the two
 * handlers registered here. The context comes from a helper thread that is joined before the loop
 * starts, so the work stays sequential. A failure of the thread, the context or the loop prints
 * one line and ends the process.
 */
#include "app/run.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "app/close_confirmation.hpp"
#include "app/command_table.hpp"
#include "app/context.hpp"
#include "app/devtools_wiring.hpp"
#include "app/setup.hpp"
#include "app/update_check.hpp"
#include "commands/menu_and_tray.hpp"
#include "commands/plugins.hpp"
#include "commands/process.hpp"
#include "commands/updater.hpp"
#include "runtime/runtime.hpp"
#include "shell/exit.hpp"
#include "shell/plugins.hpp"
#include "shell/test_hooks.hpp"

namespace brindle::desktop::app {
namespace {

// Callers rely on this not returning: build_context_on_thread dereferences the built context right
// after its check.
[[noreturn]] void fatal(std::string line) {
  line += '\n';
  std::fputs(line.c_str(), stderr);
  shell::exit_process(kFatalExitCode);
}

// Two layers: the outer optional is empty until the thread stores something, the inner result
// holds either the context or its error.
struct ContextThread {
  std::optional<shell::ShellResult<shell::ShellContext>> built;
};

void record_stack_size() {
  auto* hooks = shell::test_hooks();
  if (hooks == nullptr) return;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
  std::size_t size = 0;
  pthread_attr_getstacksize(&attributes, &size);
  pthread_attr_destroy(&attributes);
  hooks->record("hooks", fmt::format("{{\"context_thread_stack\":{}}}", size));
}

void* build_context_thread(void* data) {
  record_stack_size();
  static_cast<ContextThread*>(data)->built = build_shell_context();
  return nullptr;
}

// The context is built on a thread of its own with an 8 MiB stack, while
// the main thread waits for it.
shell::ShellContext build_context_on_thread() {
  ContextThread thread;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextThreadStack);
  pthread_t handle{};
  auto* hooks = shell::test_hooks();
  // Test build: the failure pthread_create gives when the system is out of threads.
  const bool refuse = hooks != nullptr && hooks->injected(shell::kInjectThreadStart);
  // pthread_create returns its error number instead of setting errno, so the injected EAGAIN and a
  // real failure reach strerror the same way.
  int started = refuse ? EAGAIN : pthread_create(&handle, &attributes, build_context_thread, &thread);
  pthread_attr_destroy(&attributes);
  if (started != 0) fatal(fmt::format(kThreadStartFailed, std::strerror(started)));
  // The join keeps the local ContextThread alive while the other thread writes to it, and makes
  // that write visible before built is read.
  pthread_join(handle, nullptr);
  if (!thread.built || !*thread.built) {
    fatal(fmt::format(kContextFailed, thread.built ? thread.built->error() : std::string("no context")));
  }
  return std::move(**thread.built);
}

}  // namespace

void handle_window_event(const shell::WindowHandle& window, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::CloseRequested) return;
  // The handler returns without waiting for the confirmation, so the close has to be held back
  // here, at once.
  event.prevent_close();
  // Neither waited for nor looked at: each request starts a confirmation.
  window.app().runtime().spawn(close_confirmation(window));
}

void on_second_instance(const shell::AppHandle& app) {
  auto window = app.get_webview_window("main");
  if (!window) return;
  (void)window->show();
  (void)window->set_focus();
  (void)window->unminimize();
}

void run() {
  shell::Builder builder;
  builder.built_in_kinds(shell::built_in_kind_commands);
  builder.on_window_event(handle_window_event);
  builder.plugin(shell::single_instance_plugin(
      [](const shell::AppHandle& app, std::vector<std::string>, std::string) { on_second_instance(app); }));
  builder.plugin(shell::fs_plugin());
  builder.plugin(shell::shell_plugin());
  builder.plugin(shell::dialog_plugin());
  builder.plugin(shell::http_plugin());
  builder.plugin(devtools_plugin());
  builder.plugin(shell::updater_plugin(shell::updater_commands(application_update_shell)));
  builder.plugin(shell::process_plugin(shell::process_commands(restart_application)));
  builder.plugin(shell::opener_plugin());
  builder.plugin(shell::clipboard_plugin());
  builder.plugin(shell::Plugin{.name = "menu and tray", .before_display = {}, .setup = {},
                               .commands = shell::menu_and_tray_commands()});
  // The hooks are built now and captured by value, so the lambda owns them when the shell calls it
  // during the run.
  builder.setup([hooks = application_setup_hooks()](const shell::AppHandle& app) { return setup_step(app, hooks); });
  builder.invoke_handler(command_table());

  auto context = build_context_on_thread();
  if (auto ran = builder.run(std::move(context)); !ran) fatal(fmt::format(kRunFailed, ran.error()));
}

}  // namespace brindle::desktop::app
