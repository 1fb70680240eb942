#pragma once
// The application's entry: the builder with its handler, plug-ins, setup
// step and commands, the context built on a thread of its own, and the
// window shell's loop.
#include <string_view>

#include "shell/app.hpp"

namespace brindle::desktop::app {

inline constexpr std::string_view kThreadStartFailed = "unable to create thread with 8MiB stack: {}";
inline constexpr std::string_view kContextFailed = "generated context failed during its creation: {}";
inline constexpr std::string_view kRunFailed = "error while running application: {}";
// The fatal failures of run(), before the loop runs.
inline constexpr int kFatalExitCode = 101;

// The context thread's stack: 8 MiB.
inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// In this order: the builder, the window-event handler, the ten plug-ins,
// the setup step, the commands, the context, the run. Returns when the
// loop ends; a fatal failure ends the process with exit code 101.
void run();

// A close request is held back and its confirmation started; every other
// window event is ignored.
void handle_window_event(const shell::WindowHandle& window, shell::WindowEvent& event);

// A second start: the window "main" shown, focused and unminimized, each
// request on its own, failures ignored.
void on_second_instance(const shell::AppHandle& app);

}  // namespace brindle::desktop::app
