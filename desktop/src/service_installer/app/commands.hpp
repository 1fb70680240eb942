#pragma once
// The bodies of the web view's five commands on the daemon's service. A
// success is its JSON text (null, or the status object); a failure is the
// called operation's text unchanged, with nothing added. None reads a
// value from the page's arguments.
#include <string_view>

#include "runtime/task.hpp"
#include "shell/app.hpp"
#include "shell/commands.hpp"

namespace brindle::desktop::service_installer::commands {

// The answer of a call that reached no application (never in the window).
inline constexpr std::string_view kNoApplication = "the call came from no application";

// setup_daemon_service_internal with the calling web view's application.
runtime::Task<shell::CommandAnswer> setup_daemon_service(shell::CommandCall call);
// {"installed":…,"running":…}; no probe when not installed.
runtime::Task<shell::CommandAnswer> check_service_status(shell::CommandCall call);
// The stop's outcome dropped, whatever it was; the uninstall's is the answer.
runtime::Task<shell::CommandAnswer> cleanup_daemon_service(shell::CommandCall call);
runtime::Task<shell::CommandAnswer> stop_daemon_service_cmd(shell::CommandCall call);
runtime::Task<shell::CommandAnswer> start_daemon_service_cmd(shell::CommandCall call);

}  // namespace brindle::desktop::service_installer::commands
