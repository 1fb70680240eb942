#pragma once
// The application kind: what the application is, from its context.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/commands.hpp"

namespace brindle::desktop::shell {

// The window shell layer's own version (this layer, not the application).
inline constexpr std::string_view kShellVersion = "1.0.0";
// The file beside the program that says how it was packaged.
inline constexpr std::string_view kPackageKindFile = "package-kind";

struct AppInfo {
  std::string identifier;
  std::string name;
  std::string version;
  // "deb", "rpm" or "appimage"; none in a build tree.
  std::optional<std::string> bundle_type;
};

// The package kind that `resource_dir`'s package-kind file names; none
// when there is no such file or it names no known kind.
std::optional<std::string> read_bundle_type(const std::filesystem::path& resource_dir);

CommandTable app_commands(AppInfo info);

}  // namespace brindle::desktop::shell
