#pragma once
// The page's command kinds as the application registers them: the kinds
// every page has, and the plug-ins of file system, shell, dialog, HTTP,
// updater, process, opener and clipboard. The updater and process kinds'
// commands come from the application (app/), which holds the updater and
// the restart.
#include <memory>

#include "shell/app.hpp"

namespace brindle::desktop::shell {

// Path, application, events and resources over the program's resource
// directory, then window, web view and image (Builder::built_in_kinds).
CommandTable built_in_kind_commands(const ShellContext& context, std::shared_ptr<EventBus> events);

Plugin fs_plugin();
Plugin shell_plugin();
Plugin dialog_plugin();
Plugin http_plugin();
Plugin updater_plugin(CommandTable commands);
Plugin process_plugin(CommandTable commands);
Plugin opener_plugin();
Plugin clipboard_plugin();

}  // namespace brindle::desktop::shell
