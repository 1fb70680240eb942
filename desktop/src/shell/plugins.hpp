#pragma once
// The ten plug-ins of the window shell, as the application registers them:
// single instance, file system, shell, dialog, HTTP, developer tools,
// updater, process, opener, clipboard. The updater and process kinds'
// commands come from the application (lib/), which holds the updater and
// the restart.
#include <functional>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace brindle::desktop::shell {

// Called on the main thread when the user starts the application again.
// The second start's arguments and working directory are not passed on
// (what a peer sends is ignored), so both arrive empty.
using SecondInstanceCallback =
    std::function<void(const AppHandle& app, std::vector<std::string> args, std::string working_dir)>;

Plugin single_instance_plugin(SecondInstanceCallback callback);
Plugin fs_plugin();
Plugin shell_plugin();
Plugin dialog_plugin();
Plugin http_plugin();
// Installs the log collector, the process's only log sink, and serves the
// outside inspector over it (shell/devtools_wiring.hpp).
Plugin devtools_plugin();
Plugin updater_plugin(CommandTable commands);
Plugin process_plugin(CommandTable commands);
Plugin opener_plugin();
Plugin clipboard_plugin();

}  // namespace brindle::desktop::shell
