// brindle-desktop: the desktop application. The entry only calls run.
#include "lib/run.hpp"
#include "shell/exit.hpp"
#ifdef BRINDLE_DESKTOP_TEST_HOOKS
#include "shell/test_hook_server.hpp"
#endif

int main() {
#ifdef BRINDLE_DESKTOP_TEST_HOOKS
  brindle::desktop::shell::install_test_hooks_from_environment();
#endif
  brindle::desktop::lib::run();
  brindle::desktop::shell::exit_process(0);
}
