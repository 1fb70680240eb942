/*
 * Gathers the application's fixed settings into one object made on first use, and derives the
 * package data, update address and window icon from constants. The update host and public key come
 * in as build macros. The version is kept as text in the settings and parsed only when
 * package_info() is called, so a malformed one shows up there as an error and not while the
 * settings are made.
 */
#include "config/configuration.hpp"

#include <charconv>

#include <fmt/format.h>

#include "app_version.hpp"

namespace brindle::desktop::config {

// Made from desktop/icons/32x32.png when the program is built.
std::string_view window_icon_rgba();

namespace {

// Must match the side of the image the pixels are made from; an RGBA image of this size takes 32 x
// 32 x 4 = 4096 bytes.
constexpr std::uint32_t kIconSide = 32;

// Settings of the build (CMake cache: BRINDLE_UPDATE_HOST,
// BRINDLE_UPDATE_PUBKEY), never written in the source.
constexpr std::string_view kUpdateHost = BRINDLE_UPDATE_HOST;
constexpr std::string_view kUpdatePublicKey = BRINDLE_UPDATE_PUBKEY;

// The double braces must reach the updater settings unchanged. They do because this text is passed
// to fmt::format as an argument; inside the format string itself each "{{" would shrink to "{".
constexpr std::string_view kUpdatePath = "/brindleapp/desktop/{{target}}_{{arch}}/latest.json";

WindowSettings main_window() {
  WindowSettings w;
  w.label = std::string(kMainWindowLabel);
  w.page = "index.html";
  w.title = "Brindle";
  // Chosen against the shell's usual 800 x 600; the rest are its defaults.
  w.inner_size = {1200, 800};
  // Kept below the opening size in both directions (1000 < 1200, 700 < 800), so the window can
  // open at the size set above.
  w.min_inner_size = LogicalSize{1000, 700};
  w.centered = true;
  return w;
}

ApplicationConfig make_config() {
  ApplicationConfig c;
  c.product_name = "Brindle";
  c.version = std::string(kAppVersion);
  c.identifier = "com.qdx.brindle";
  c.windows = {main_window()};
  c.packaging.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                       "icons/icon.ico"};
  c.packaging.programs_beside = {"binaries/brindle"};
  c.development.dev_url = "http://localhost:4000/";
  c.development.frontend_dist = "../ui/dist";
  // With an empty host the endpoint list is left as it was, while the public key is set either
  // way.
  if (auto endpoint = update_endpoint(kUpdateHost)) c.updater.endpoints = {*endpoint};
  c.updater.pubkey = std::string(kUpdatePublicKey);
  return c;
}

// Parses one part; `text` is the whole version and serves only the error message. from_chars stops
// at the first non-digit, so the end check is what refuses "3-beta". Signs and values beyond 64
// bits fail too, and "0" passes where "01" does not.
Result<std::uint64_t> version_number(std::string_view part, std::string_view text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  if (part.empty() || ec != std::errc() || end != part.data() + part.size() || (part.size() > 1 && part[0] == '0')) {
    return unexpected(BrindleError::configuration(fmt::format("'{}' is not a semantic version", text)));
  }
  return n;
}

}  // namespace

std::string SemanticVersion::to_string() const { return fmt::format("{}.{}.{}", major, minor, patch); }

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  auto first = text.find('.');
  auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) {
    return unexpected(BrindleError::configuration(fmt::format("'{}' is not a semantic version", text)));
  }
  auto major = version_number(text.substr(0, first), text);
  auto minor = version_number(text.substr(first + 1, second - first - 1), text);
  auto patch = version_number(text.substr(second + 1), text);
  if (!major) return unexpected(major.error());
  if (!minor) return unexpected(minor.error());
  if (!patch) return unexpected(patch.error());
  return SemanticVersion{*major, *minor, *patch};
}

// Returns the first window with exactly this label, or null. The pointer refers into `windows` and
// is invalid once that vector changes.
const WindowSettings* ApplicationConfig::window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

const ApplicationConfig& application_config() {
  static const ApplicationConfig config = make_config();
  return config;
}

Result<PackageInfo> package_info(const ApplicationConfig& config) {
  auto version = parse_semantic_version(config.version);
  if (!version) return unexpected(version.error());
  return PackageInfo{config.product_name, *version, "you",
                     "Desktop application for managing and monitoring service orchestration", "app"};
}

std::optional<std::string> update_endpoint(std::string_view host) {
  if (host.empty()) return std::nullopt;
  return fmt::format("https://{}{}", host, kUpdatePath);
}

WindowIcon default_window_icon() { return {kIconSide, kIconSide, window_icon_rgba()}; }

}  // namespace brindle::desktop::config
