/*
 * Turns environment variables into the directories a scope may name, and judges whether a
 * directory is too wide to grant. Every lookup goes through the function passed in, so the same
 * rules run on the process's environment or on a substitute. Values pass through one filter that
 * treats unset, empty and relative alike; what stays unresolved is carried on as an empty
 * optional. The download directory has a second source, a parsed user-dirs.dirs file.
 */
#include "config/directories.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace brindle::desktop::config {
namespace {

namespace fs = std::filesystem;

struct Named {
  std::string_view variable;
  BaseDirectory directory;
};
constexpr Named kVariables[] = {
    {"APPCONFIG", BaseDirectory::AppConfig}, {"APPDATA", BaseDirectory::AppData},
    {"APPLOCALDATA", BaseDirectory::AppLocalData}, {"APPCACHE", BaseDirectory::AppCache},
    {"APPLOG", BaseDirectory::AppLog}, {"DOWNLOAD", BaseDirectory::Download},
};

// Normalizing is by text alone, with no look at the disk: "/home/u/../v" becomes "/home/v", and a
// trailing slash stays.
std::optional<fs::path> absolute_value(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return fs::path(*value).lexically_normal();
}

// A download directory that is the home directory itself means "none" in
// the user-dirs rules; granting it would open the whole home.
std::optional<fs::path> unless_home(std::optional<fs::path> dir, const std::optional<fs::path>& home) {
  // Path equality tells "/home/u/" from "/home/u", so the form with the slash is compared as well.
  if (dir && home && (*dir == *home || *dir == (*home / ""))) return std::nullopt;
  return dir;
}

// XDG_<NAME>_DIR="$HOME/Downloads" or ="/abs/path" in user-dirs.dirs.
std::optional<fs::path> from_user_dirs(const fs::path& file, std::string_view name, const std::optional<fs::path>& home) {
  // A file that cannot be opened yields no lines, and so no directory.
  std::ifstream in(file);
  std::string line;
  std::optional<fs::path> found;
  const std::string key = "XDG_" + std::string(name) + "_DIR=\"";
  // The last complete line for the key wins, since each one overwrites what was found before.
  while (std::getline(in, line)) {
    if (!line.starts_with(key)) continue;
    std::string value;
    bool closed = false;
    for (std::size_t i = key.size(); i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        value.push_back(line[++i]);
      } else if (line[i] == '"') {
        closed = true;
        break;
      } else {
        value.push_back(line[i]);
      }
    }
    // A line without its closing quote is skipped and leaves an earlier result standing.
    if (!closed) continue;
    if (value == "$HOME" || value.starts_with("$HOME/")) {
      // Cleared first, so that without a known home this line still cancels an earlier one.
      found = std::nullopt;
      // "$HOME/" is 6 characters, so "$HOME/Downloads" leaves "Downloads". The minimum keeps the
      // bare "$HOME", 5 characters, from throwing in substr; it yields the home with a trailing
      // slash, which unless_home then drops.
      if (home) found = (*home / value.substr(std::min<std::size_t>(value.size(), 6))).lexically_normal();
    } else {
      found = absolute_value(value);
    }
  }
  return found;
}

}  // namespace

std::optional<BaseDirectory> base_directory_named(std::string_view variable) {
  for (const auto& named : kVariables) {
    if (named.variable == variable) return named.directory;
  }
  return std::nullopt;
}

const std::optional<fs::path>& BaseDirectories::of(BaseDirectory which) const {
  switch (which) {
    case BaseDirectory::AppConfig: return app_config;
    case BaseDirectory::AppData: return app_data;
    case BaseDirectory::AppLocalData: return app_local_data;
    case BaseDirectory::AppCache: return app_cache;
    case BaseDirectory::AppLog: return app_log;
    case BaseDirectory::Download: return download;
  }
  // A reference is returned, so the empty value for a number outside the enumeration needs static
  // storage.
  static const std::optional<fs::path> none;
  return none;
}

BaseDirectories BaseDirectories::resolve(std::string_view identifier, const EnvironmentLookup& environment) {
  const auto home = absolute_value(environment("HOME"));
  // The variable wins; below the home is the fallback, and without either the directories built on
  // it stay empty.
  auto xdg = [&](std::string_view variable, std::string_view below_home) -> std::optional<fs::path> {
    if (auto value = absolute_value(environment(variable))) return value;
    if (home) return *home / below_home;
    return std::nullopt;
  };
  auto joined = [](const std::optional<fs::path>& base, const fs::path& rest) -> std::optional<fs::path> {
    if (!base) return std::nullopt;
    return *base / rest;
  };
  const auto config_home = xdg("XDG_CONFIG_HOME", ".config");
  const auto data_home = xdg("XDG_DATA_HOME", ".local/share");
  const auto cache_home = xdg("XDG_CACHE_HOME", ".cache");
  const fs::path id{std::string(identifier)};

  BaseDirectories dirs;
  dirs.app_config = joined(config_home, id);
  dirs.app_data = joined(data_home, id);
  // Linux has no separate local data directory.
  dirs.app_local_data = joined(data_home, id);
  dirs.app_cache = joined(cache_home, id);
  dirs.app_log = joined(data_home, id / "logs");
  dirs.download = user_directory("DOWNLOAD", environment);
  dirs.home = home;
  return dirs;
}

std::optional<fs::path> user_directory(std::string_view name, const EnvironmentLookup& environment) {
  const auto home = absolute_value(environment("HOME"));
  auto config_home = absolute_value(environment("XDG_CONFIG_HOME"));
  if (!config_home && home) config_home = *home / ".config";
  auto dir = absolute_value(environment("XDG_" + std::string(name) + "_DIR"));
  // The file is read only when the variable gives no absolute path. Both sources then pass through
  // unless_home.
  if (!dir && config_home) dir = from_user_dirs(*config_home / "user-dirs.dirs", name, home);
  return unless_home(std::move(dir), home);
}

std::optional<std::string_view> too_wide_to_grant(const fs::path& resolved, const std::optional<fs::path>& resolved_home) {
  const fs::path dir = resolved.lexically_normal();
  // Tested before the home, so the root is refused even when no home is known.
  if (dir == dir.root_path()) return kTheRootDirectory;
  if (!resolved_home) return std::nullopt;
  const fs::path home = resolved_home->lexically_normal();
  // Appending an empty component gives both sides a trailing slash, so "/home/u/" equals
  // "/home/u".
  if (dir == home || dir / "" == home / "") return kTheHomeDirectory;
  // Component by component: "/home/u" is below "/home", "/home/user" is not below "/home/u".
  auto [d, h] = std::mismatch(dir.begin(), dir.end(), home.begin(), home.end());
  // For "/home" against "/home/u", d reaches its end while h stands at "u": an ancestor. "/home/"
  // leaves d at one last empty component, which counts as the end too.
  const bool only_trailing_empty = d == dir.end() || (std::next(d) == dir.end() && d->empty());
  if (only_trailing_empty && h != home.end()) return kAnAncestorOfTheHome;
  return std::nullopt;
}

std::optional<std::string> environment_value(std::string_view name) {
  // A string_view need not end in a NUL, hence the copy for getenv.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

BaseDirectories BaseDirectories::from_environment(std::string_view identifier) {
  return resolve(identifier, environment_value);
}

}  // namespace brindle::desktop::config
