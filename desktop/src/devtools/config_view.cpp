/*
 * Turns the application's settings into JSON text and tallies its granted commands, both for
 * served_config, which calls them while the inspector starts. One JsonWriter is passed by
 * reference through the helpers, each appending at the writer's current position, so the order of
 * calls is the order of the output. Most helpers write their own key and therefore need an open
 * object around them. Nothing ties the settings types to these functions: a field added there
 * stays out of the output until a line is added here.
 */
#include "devtools/config_view.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include "utils/formats/json_writer.hpp"

namespace brindle::desktop::devtools {
namespace {

using utils::JsonWriter;

// An empty list comes out as [], not as null, so a reader can iterate over it without a check.
void write_strings(JsonWriter& w, std::string_view name, const std::vector<std::string>& texts) {
  w.key(name).begin_array();
  for (const auto& t : texts) w.string(t);
  w.end_array();
}

// The key is written in both branches, so an unset value still shows up as a member. For an
// optional string, overload resolution prefers this non-template function to the template below.
void write_optional(JsonWriter& w, std::string_view name, const std::optional<std::string>& text) {
  if (text) w.field(name, *text);
  else w.key(name).null();
}

// Takes the optionals that don't hold a string; N is deduced from the argument, so it must be a
// type that field accepts.
template <class N>
void write_optional(JsonWriter& w, std::string_view name, const std::optional<N>& number) {
  if (number) w.field(name, *number);
  else w.key(name).null();
}

void write_size(JsonWriter& w, std::string_view name, const std::optional<config::LogicalSize>& size) {
  // The key goes out before the test because either outcome, null or the nested object, is its
  // value.
  w.key(name);
  if (!size) {
    w.null();
    return;
  }
  w.begin_object().field("width", size->width).field("height", size->height).end_object();
}

// Writes no key of its own, unlike the section writers below: each window is an element of the
// "windows" array.
void write_window(JsonWriter& w, const config::WindowSettings& s) {
  w.begin_object()
      .field("label", s.label)
      .field("page", s.page)
      .field("title", s.title)
      .field("created_at_start", s.created_at_start);
  write_size(w, "inner_size", s.inner_size);
  write_size(w, "min_inner_size", s.min_inner_size);
  write_size(w, "max_inner_size", s.max_inner_size);
  w.field("centered", s.centered);
  // The coordinates are independent: with only x set, x is a number and y is null.
  write_optional(w, "x", s.x);
  write_optional(w, "y", s.y);
  w.field("visible", s.visible)
      .field("focused", s.focused)
      .field("focusable", s.focusable)
      .field("resizable", s.resizable)
      .field("maximizable", s.maximizable)
      .field("minimizable", s.minimizable)
      .field("closable", s.closable)
      .field("decorations", s.decorations)
      .field("fullscreen", s.fullscreen)
      .field("maximized", s.maximized)
      .field("transparent", s.transparent)
      .field("always_on_top", s.always_on_top)
      .field("always_on_bottom", s.always_on_bottom)
      .field("on_all_workspaces", s.on_all_workspaces)
      .field("skip_taskbar", s.skip_taskbar)
      .field("content_protected", s.content_protected);
  w.key("theme");
  // Only Dark is tested, so a further Theme value would be shown as "light" until it gets a case
  // here.
  if (s.theme) w.string(*s.theme == config::Theme::Dark ? "dark" : "light");
  else w.null();
  w.key("background_color");
  if (s.background_color) {
    const auto& c = *s.background_color;
    w.begin_object().field("red", c.red).field("green", c.green).field("blue", c.blue).field("alpha", c.alpha);
    w.end_object();
  } else {
    w.null();
  }
  write_optional(w, "user_agent", s.user_agent);
  w.field("private_browsing", s.private_browsing)
      .field("zoom_hotkeys", s.zoom_hotkeys)
      .field("native_file_drop", s.native_file_drop);
  // Null keeps "not configured" apart from an explicit setting.
  write_optional(w, "developer_tools", s.developer_tools);
  w.field("browser_extensions", s.browser_extensions).field("scripts_enabled", s.scripts_enabled);
  write_optional(w, "proxy_url", s.proxy_url);
  write_optional(w, "additional_browser_args", s.additional_browser_args);
  write_optional(w, "parent", s.parent);
  write_optional(w, "window_class_name", s.window_class_name);
  w.end_object();
}

void write_security(JsonWriter& w, const config::SecuritySettings& s) {
  w.key("security").begin_object();
  write_optional(w, "content_security_policy", s.content_security_policy);
  write_optional(w, "development_content_security_policy", s.development_content_security_policy);
  w.field("fill_script_hashes", s.fill_script_hashes);
  // This object stays open across the next two statements, because write_strings takes the writer
  // itself and can't be part of the chain.
  w.key("asset_protocol").begin_object().field("enabled", s.asset_protocol.enabled);
  write_strings(w, "scope", s.asset_protocol.scope);
  w.end_object();
  w.field("freeze_prototypes", s.freeze_prototypes)
      .field("isolation_frame", s.isolation_frame)
      .field("all_capabilities", s.all_capabilities);
  w.key("extra_response_headers").begin_object();
  // Here the member names come from the configuration: each header's name is the key and its value
  // the text.
  for (const auto& [name, value] : s.extra_response_headers) w.field(name, value);
  w.end_object();
  w.field("global_script_interface", s.global_script_interface)
      .field("identifier_as_gtk_application_id", s.identifier_as_gtk_application_id);
  write_strings(w, "plugin_page_scripts", s.plugin_page_scripts);
  w.end_object();
}

// The deb and rpm settings share one type, so the caller passes the key that tells them apart.
void write_linux_package(JsonWriter& w, std::string_view name, const config::LinuxPackageSettings& s) {
  w.key(name).begin_object();
  write_strings(w, "extra_dependencies", s.extra_dependencies);
  write_strings(w, "extra_files", s.extra_files);
  w.field("install_scripts", s.install_scripts);
  w.end_object();
}

void write_packaging(JsonWriter& w, const config::PackagingSettings& s) {
  w.key("packaging").begin_object().field("enabled", s.enabled);
  write_strings(w, "formats", s.formats);
  write_strings(w, "icons", s.icons);
  write_strings(w, "programs_beside", s.programs_beside);
  write_strings(w, "extra_resources", s.extra_resources);
  write_strings(w, "file_associations", s.file_associations);
  write_optional(w, "publisher", s.publisher);
  write_optional(w, "licence", s.licence);
  write_optional(w, "category", s.category);
  write_optional(w, "homepage", s.homepage);
  write_optional(w, "legal_notice", s.legal_notice);
  write_optional(w, "short_description", s.short_description);
  write_optional(w, "long_description", s.long_description);
  w.field("update_packages", s.update_packages);
  // Written in place, since the AppImage settings have a member of their own, media_framework, and
  // don't fit write_linux_package.
  w.key("appimage").begin_object().field("media_framework", s.appimage.media_framework);
  write_strings(w, "extra_files", s.appimage.extra_files);
  w.end_object();
  write_linux_package(w, "deb", s.deb);
  write_linux_package(w, "rpm", s.rpm);
  w.end_object();
}

}  // namespace

std::string configuration_json(const config::ApplicationConfig& config) {
  JsonWriter w;
  w.begin_object()
      .field("product_name", config.product_name)
      .field("version", config.version)
      .field("identifier", config.identifier);
  w.key("windows").begin_array();
  for (const auto& window : config.windows) write_window(w, window);
  w.end_array();
  write_security(w, config.security);
  write_packaging(w, config.packaging);
  w.key("development")
      .begin_object()
      .field("dev_url", config.development.dev_url)
      .field("frontend_dist", config.development.frontend_dist)
      .end_object();
  w.key("updater").begin_object().field("active", config.updater.active).field("dialog", config.updater.dialog);
  write_strings(w, "endpoints", config.updater.endpoints);
  w.field("pubkey", config.updater.pubkey).end_object();
  // Closes the outermost object; it has to come before take, which hands over the finished text.
  w.end_object();
  return w.take();
}

std::map<std::string, std::uint32_t> granted_commands_by_kind(const config::ResolvedCapability& capability) {
  constexpr std::string_view kPrefix = "plugin:";
  std::map<std::string, std::uint32_t> counts;
  // Each key adds one, however many records it holds; the records aren't looked at.
  for (const auto& [key, records] : capability.allowed_commands) {
    std::string_view kind = key;
    if (kind.starts_with(kPrefix)) kind.remove_prefix(kPrefix.size());
    // For "plugin:fs|read_file" the view is now "fs|read_file"; the bar is at index 2, which
    // leaves "fs". Without a bar, find gives npos and substr keeps the whole text, so such a
    // command is counted under its full name.
    kind = kind.substr(0, kind.find('|'));
    // The view points into the map's key, so it is copied to a string here; a kind seen for the
    // first time starts at zero.
    ++counts[std::string(kind)];
  }
  return counts;
}

}  // namespace brindle::desktop::devtools
