#pragma once
// The one way the desktop process ends on purpose.

namespace brindle::desktop::shell {

// Flushes standard output and standard error, then _exit(code). Never
// exit(): runtime workers and GTK threads may still run, and static
// destructors would pull their objects from under them.
[[noreturn]] void exit_process(int code);

}  // namespace brindle::desktop::shell
