/*
 * Resolves a base directory's name to a path using the given environment lookup. base_directory
 * sends the application's own names and Download to the configuration's resolver, and the others
 * to an XDG variable, HOME or the user-directory lookup. It returns none both for an unknown name
 * and for one it cannot resolve; is_base_directory tells the two apart.
 */
#include "commands/base_directories.hpp"

#include <algorithm>
#include <string>

namespace brindle::desktop::shell {
namespace {

namespace fs = std::filesystem;

// A new name needs an entry here and a branch in base_directory; with the entry alone it counts as
// known but never resolves.
constexpr std::string_view kNames[] = {"AppConfig", "AppData", "AppLocalData", "AppCache", "AppLog",
                                       "Download",  "Home",    "Temp",         "Config",   "Data",
                                       "Cache",     "Document", "Desktop",     "Picture",  "Video",
                                       "Audio",     "Runtime"};

// An unset, empty or relative value counts as not given, so callers go on to their fallback.
// Normalising is purely textual: "/a/../b" becomes "/b" without a look at the disk.
std::optional<fs::path> absolute(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return fs::path(*value).lexically_normal();
}

// With XDG_CONFIG_HOME set to the relative "cfg" and HOME to "/home/u", the variable is passed
// over and the answer is "/home/u/.config".
std::optional<fs::path> xdg_home(const config::EnvironmentLookup& environment, std::string_view variable,
                                 std::string_view below_home) {
  if (auto value = absolute(environment(variable))) return value;
  if (auto home = absolute(environment("HOME"))) return *home / below_home;
  return std::nullopt;
}

}  // namespace

bool is_base_directory(std::string_view name) { return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames); }

std::optional<fs::path> base_directory(std::string_view name, std::string_view identifier,
                                       const config::EnvironmentLookup& environment) {
  // The application's own come from the same rules as the scope's, so
  // that what this answers is what the file-system kind grants.
  if (name.starts_with("App") || name == "Download") {
    const auto app = config::BaseDirectories::resolve(identifier, environment);
    if (name == "AppConfig") return app.app_config;
    if (name == "AppData") return app.app_data;
    if (name == "AppLocalData") return app.app_local_data;
    if (name == "AppCache") return app.app_cache;
    if (name == "AppLog") return app.app_log;
    if (name == "Download") return app.download;
    // Reached by a name such as "AppOther", which has the prefix but is none of the known ones.
    return std::nullopt;
  }
  if (name == "Home") return absolute(environment("HOME"));
  // The one branch here that cannot come out empty, as /tmp stands in for an unusable TMPDIR.
  // Runtime below has no such fallback.
  if (name == "Temp") return absolute(environment("TMPDIR")).value_or(fs::path("/tmp"));
  if (name == "Config") return xdg_home(environment, "XDG_CONFIG_HOME", ".config");
  if (name == "Data") return xdg_home(environment, "XDG_DATA_HOME", ".local/share");
  if (name == "Cache") return xdg_home(environment, "XDG_CACHE_HOME", ".cache");
  if (name == "Runtime") return absolute(environment("XDG_RUNTIME_DIR"));
  struct UserDir {
    std::string_view name;
    std::string_view xdg;
  };
  // Maps the page's names to the XDG keys, which differ in more than case: "Audio" is looked up as
  // "MUSIC".
  constexpr UserDir kUserDirs[] = {
      {"Document", "DOCUMENTS"}, {"Desktop", "DESKTOP"}, {"Picture", "PICTURES"}, {"Video", "VIDEOS"}, {"Audio", "MUSIC"}};
  for (const auto& dir : kUserDirs) {
    if (dir.name == name) return config::user_directory(dir.xdg, environment);
  }
  return std::nullopt;
}

}  // namespace brindle::desktop::shell
