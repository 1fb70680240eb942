/*
 * Bundles the command tables of the single kinds into what the application registers: one table
 * for the kinds every page has, and named plug-ins for the rest. The updater and process plug-ins
 * wrap a table that the caller supplies; the others build their own.
 */
#include "commands/plugins.hpp"

#include <utility>

#include "commands/clipboard.hpp"
#include "commands/core_kinds.hpp"
#include "commands/dialog.hpp"
#include "commands/fs.hpp"
#include "commands/image.hpp"
#include "commands/opener.hpp"
#include "commands/reveal.hpp"
#include "commands/window.hpp"
#include "shell/event_bus.hpp"
#include "shell/start_path.hpp"

namespace brindle::desktop::shell {
namespace {

Plugin plain_plugin(std::string name, CommandTable commands = {}) {
  Plugin plugin;
  plugin.name = std::move(name);
  plugin.commands = std::move(commands);
  return plugin;
}

}  // namespace

// merge() leaves a key that is already present alone, so on a clash the table merged earlier wins.
CommandTable built_in_kind_commands(const ShellContext& context, std::shared_ptr<EventBus> events) {
  CommandTable table = core_kind_commands(context, shell::resource_dir(), std::move(events));
  table.merge(window_commands());
  table.merge(webview_commands());
  table.merge(image_commands());
  return table;
}

Plugin fs_plugin() { return plain_plugin("fs", fs_commands()); }
Plugin shell_plugin() { return plain_plugin("shell", shell_commands()); }
Plugin dialog_plugin() { return plain_plugin("dialog", dialog_commands()); }
Plugin http_plugin() { return plain_plugin("http", http_commands()); }

Plugin updater_plugin(CommandTable commands) { return plain_plugin("updater", std::move(commands)); }
Plugin process_plugin(CommandTable commands) { return plain_plugin("process", std::move(commands)); }

// Two sources share this one plug-in name: opening an address and revealing an item in its
// directory.
Plugin opener_plugin() {
  CommandTable commands = opener_commands();
  commands.merge(reveal_commands());
  return plain_plugin("opener", std::move(commands));
}

Plugin clipboard_plugin() { return plain_plugin("clipboard-manager", clipboard_commands()); }

}  // namespace brindle::desktop::shell
