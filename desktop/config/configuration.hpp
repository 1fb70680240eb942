#pragma once
// The application configuration: everything the window shell needs to know
// about this application, fixed when it is built. Nothing of it is read from
// a file at run time; values the shell would default are spelled out so that
// the window can be built without knowing another shell's defaults.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace brindle::desktop::config {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  std::string to_string() const;
  auto operator<=>(const SemanticVersion&) const = default;
};

// "MAJOR.MINOR.PATCH", each a decimal number without a leading zero.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

struct LogicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const LogicalSize&) const = default;
};

enum class Theme { Light, Dark };

struct Rgba {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 0;
};

struct WindowSettings {
  std::string label;
  // Served from the asset table through the application scheme.
  std::string page;
  std::string title;
  bool created_at_start = true;
  LogicalSize inner_size;
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalSize> max_inner_size;
  // Centred on the screen; x and y only when not centred.
  bool centered = true;
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
  bool visible = true;
  bool focused = true;
  bool focusable = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  // None: the window follows the system theme.
  std::optional<Theme> theme;
  std::optional<Rgba> background_color;
  // None: the web view's own.
  std::optional<std::string> user_agent;
  // False: the web view keeps its normal per-application data store.
  bool private_browsing = false;
  bool zoom_hotkeys = false;
  bool native_file_drop = true;
  // None: the shell's default for the build.
  std::optional<bool> developer_tools;
  bool browser_extensions = false;
  bool scripts_enabled = true;
  std::optional<std::string> proxy_url;
  std::optional<std::string> additional_browser_args;
  std::optional<std::string> parent;
  std::optional<std::string> window_class_name;
};

struct AssetProtocolSettings {
  bool enabled = false;
  std::vector<std::string> scope;
};

struct SecuritySettings {
  // None in release and development builds: no policy header or element is
  // added to the served pages, and no script hashes or nonces are filled in.
  std::optional<std::string> content_security_policy;
  std::optional<std::string> development_content_security_policy;
  bool fill_script_hashes = false;
  AssetProtocolSettings asset_protocol;
  bool freeze_prototypes = false;
  // Off: the page talks to the window shell directly.
  bool isolation_frame = false;
  // Every capability definition of the application applies.
  bool all_capabilities = true;
  std::vector<std::pair<std::string, std::string>> extra_response_headers;
  // The shell's script interface is not a global object of the page.
  bool global_script_interface = false;
  bool identifier_as_gtk_application_id = false;
  std::vector<std::string> plugin_page_scripts;
};

struct AppImageSettings {
  bool media_framework = false;
  std::vector<std::string> extra_files;
};

// deb and rpm: the packager's defaults.
struct LinuxPackageSettings {
  std::vector<std::string> extra_dependencies;
  std::vector<std::string> extra_files;
  bool install_scripts = false;
};

// Read by the packaging step; only `programs_beside` matters at run time.
struct PackagingSettings {
  bool enabled = true;
  // Empty: every format the packager offers.
  std::vector<std::string> formats;
  std::vector<std::string> icons;
  // The engine daemon program, which the desktop shell installs as a system
  // service.
  std::vector<std::string> programs_beside;
  std::vector<std::string> extra_resources;
  std::vector<std::string> file_associations;
  std::optional<std::string> publisher;
  std::optional<std::string> licence;
  std::optional<std::string> category;
  std::optional<std::string> homepage;
  std::optional<std::string> legal_notice;
  std::optional<std::string> short_description;
  std::optional<std::string> long_description;
  bool update_packages = false;
  AppImageSettings appimage;
  LinuxPackageSettings deb;
  LinuxPackageSettings rpm;
};

// Development builds load the page from the UI's development server.
struct DevelopmentSettings {
  std::string dev_url;
  // The UI's build output (the release builds' asset table), relative to
  // desktop/config/.
  std::string frontend_dist;
};

// The updater plug-in's settings, the only plug-in with settings.
struct UpdaterSettings {
  bool active = true;
  bool dialog = false;
  // One HTTPS address on the update host whose path holds "{{target}}" and
  // "{{arch}}"; none in a build without an update host.
  std::vector<std::string> endpoints;
  // Base64 of a minisign public-key file (comment line and key line), 152
  // characters; empty in a build without one.
  std::string pubkey;
};

struct ApplicationConfig {
  std::string product_name;
  // A semantic version; the updater compares offered versions with it.
  std::string version;
  // Names the per-user directories and the engine daemon's system service.
  std::string identifier;
  // One window, "main".
  std::vector<WindowSettings> windows;
  SecuritySettings security;
  PackagingSettings packaging;
  DevelopmentSettings development;
  UpdaterSettings updater;

  // The window of that label, or null.
  const WindowSettings* window(std::string_view label) const;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string program_package_name;
};

inline constexpr std::string_view kMainWindowLabel = "main";

// This application's configuration: constants, the update host and key
// from the build's settings.
const ApplicationConfig& application_config();

// The package information made from the configuration (its version parsed).
Result<PackageInfo> package_info(const ApplicationConfig& config);

// The endpoint made from an update host ("downloads.example.com"); none for
// an empty host.
std::optional<std::string> update_endpoint(std::string_view host);

// The default window icon, also the tray's: RGBA, 8 bits per channel, rows
// from top to bottom without gaps, made from desktop/icons/32x32.png when
// the program is built.
struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string_view rgba;
};
WindowIcon default_window_icon();

}  // namespace brindle::desktop::config
