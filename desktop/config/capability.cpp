/*
 * Expands a constant table of kinds and commands into one allow record per command key, and turns
 * two pattern lists into the allow scopes of "fs" and "opener". The result is built once, on the
 * first call of resolved_capability(), and handed out by const reference afterwards. No denied
 * command, command scope or deny entry is filled in here, so a command left out of the table has
 * no record at all. text_member() is the reading side of the scope entries that are built here.
 */
#include "config/capability.hpp"

#include <initializer_list>

namespace brindle::desktop::config {
namespace {

// The command list does not own its strings: an initializer_list only refers to an array that
// lives as long as the object it initialises. That holds for the namespace-level table below; a
// Kind filled from a temporary list and kept longer would dangle.
struct Kind {
  std::string_view name;
  std::initializer_list<std::string_view> commands;
};

// Far wider than the page uses (it invokes opener's open_url alone); kept
// as the application grants it. Not granted, among others: fs size, shell
// execute/spawn/kill/stdin_write, opener open_path, every window setter and
// action, the single-instance and developer-tools kinds.
const Kind kGrantedKinds[] = {
    // Kinds built into the window shell.
    {"app", {"bundle_type", "identifier", "name", "version", "shell_version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
              "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
              "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
              "set_text", "text"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
              "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "print", "webview_position", "webview_size"}},
    // Queries and one toggle; no setter.
    {"window", {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
                "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
                "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
                "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
                "primary_monitor", "scale_factor", "theme", "title"}},
    // Kinds the desktop shell registers as plug-ins.
    {"clipboard-manager", {"read_text"}},
    {"dialog", {"ask", "confirm", "message", "open", "save"}},
    {"fs", {"exists", "fstat", "lstat", "open", "read", "read_dir", "read_file", "read_text_file",
            "read_text_file_lines", "read_text_file_lines_next", "seek", "stat", "unwatch", "watch", "copy_file",
            "create", "ftruncate", "mkdir", "remove", "rename", "truncate", "write", "write_file", "write_text_file"}},
    {"http", {"fetch", "fetch_cancel", "fetch_read_body", "fetch_send"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"process", {"exit", "restart"}},
    {"shell", {"open"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
};

const std::string_view kFileSystemScope[] = {
    "$APPCONFIG", "$APPCONFIG/**", "$APPDATA", "$APPDATA/**",   "$APPLOCALDATA", "$APPLOCALDATA/**",
    "$APPCACHE",  "$APPCACHE/**",  "$APPLOG",  "$APPLOG/**", "$DOWNLOAD",     "$DOWNLOAD/**",
};

// "*" matches any run of characters here, "/" included.
const std::string_view kOpenerScope[] = {"mailto:*", "tel:*", "http://*", "https://*"};

// Makes a map with a single text member: entry("path", "$APPLOG") becomes {"path": "$APPLOG"}. The
// explicit std::string conversions copy the views, so the entry owns its text.
ScopeValue entry(std::string_view member, std::string_view pattern) {
  return {ScopeValue::Map{{std::string(member), ScopeValue{std::string(pattern)}}}};
}

ResolvedCapability make_capability() {
  ResolvedCapability capability;
  // Local content of every window; no web-view label pattern, no scope of
  // a single command.
  const ResolvedCommand record{ExecutionContext::local(), {"*"}, {}, std::nullopt};
  for (const auto& kind : kGrantedKinds) {
    // Assigning replaces the whole record list, so a command listed twice under one kind still
    // ends up with one record.
    for (auto command : kind.commands) capability.allowed_commands[command_key(kind.name, command)] = {record};
  }
  // operator[] creates the scope on first use. The member name differs by kind, "path" here and
  // "url" for opener, and an entry without its expected member makes the authority's creation
  // fail.
  auto& fs = capability.global_scopes["fs"];
  for (auto pattern : kFileSystemScope) fs.allow.push_back(entry("path", pattern));
  auto& opener = capability.global_scopes["opener"];
  for (auto pattern : kOpenerScope) opener.allow.push_back(entry("url", pattern));
  return capability;
}

}  // namespace

// The first member of that name decides: if it is not text the result is null, even if a later one
// of the same name is. The pointer refers into this value, so it must not outlive it or a change
// to it.
const std::string* ScopeValue::text_member(std::string_view name) const {
  const auto* map = std::get_if<Map>(&value);
  if (map == nullptr) return nullptr;
  for (const auto& [key, member] : *map) {
    if (key == name) return std::get_if<std::string>(&member.value);
  }
  return nullptr;
}

// Neither part is escaped, so "|" must stay out of kind names for a key to split back in one way.
std::string command_key(std::string_view kind, std::string_view command) {
  std::string key = "plugin:";
  key.append(kind).append("|").append(command);
  return key;
}

// A function-local static is initialised once even when several threads make the first call, and
// the reference stays valid until the program ends.
const ResolvedCapability& resolved_capability() {
  static const ResolvedCapability capability = make_capability();
  return capability;
}

}  // namespace brindle::desktop::config
