// brindle-desktop: the desktop application. The entry answers --help and
// --version, keeps what the restart needs, then calls run.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/command_line.hpp"
#include "app/run.hpp"
#include "app/shutdown.hpp"
#include "restart/inherited_children.hpp"
#include "restart/restart.hpp"
#include "shell/exit.hpp"
#ifdef BRINDLE_DESKTOP_TEST_HOOKS
#include "test_hooks/server.hpp"
#endif

namespace {

// The application runs on without the reaper: only the children that an
// earlier image of this process left stay zombies until it ends.
constexpr std::string_view kInheritedChildrenNotWatched = "children of the previous image are not reaped: {}";

// SIGINT and SIGTERM blocked before any thread starts, so that every thread
// inherits the block and a signal that comes before the signal task is kept
// for it. Before main: the libraries' initializers start threads of their
// own (gRPC's among them), which would otherwise take such a signal and end
// the process unordered; the executable's pre-initializers run before them.
void block_shutdown_signals_first(int, char**, char**) { brindle::desktop::app::block_shutdown_signals(); }

}  // namespace

__attribute__((section(".preinit_array"), used)) static void (*const block_signals_first)(int, char**, char**) =
    block_shutdown_signals_first;

int main(int argc, char** argv) {
  namespace restart = brindle::desktop::restart;
  if (auto answer = brindle::desktop::app::answer_command_line({argv + 1, argv + argc})) {
    std::fputs(answer->text.c_str(), stdout);
    return answer->code;
  }
  restart::save_arguments(argc, argv);
  // Before anything is spawned, so that the list holds only the children an
  // earlier image of this process (a restart execs in place) left behind.
  // Kept until the process ends, which is never through main's return.
  static std::optional<restart::InheritedChildren> inherited;
  if (auto reaper = restart::InheritedChildren::reap_when_they_end()) {
    inherited.emplace(std::move(*reaper));
  } else {
    const auto line = fmt::format(kInheritedChildrenNotWatched, reaper.error().to_string()) + "\n";
    std::fputs(line.c_str(), stderr);
  }
#ifdef BRINDLE_DESKTOP_TEST_HOOKS
  brindle::desktop::shell::install_test_hooks_from_environment();
#endif
  brindle::desktop::app::run();
  brindle::desktop::shell::exit_process(0);
}
