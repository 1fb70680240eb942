#pragma once
// The one way the desktop process ends on purpose.
#include <functional>

namespace brindle::desktop::shell {

// Flushes standard output and standard error, then _exit(code). Never
// exit(): runtime workers and GTK threads may still run, and static
// destructors would pull their objects from under them. The steps given to
// at_process_exit run first, newest first.
[[noreturn]] void exit_process(int code);

// A step for exit_process: short, and never waiting for a runtime task or
// the main thread (either may be the caller).
void at_process_exit(std::function<void()> step);

}  // namespace brindle::desktop::shell
