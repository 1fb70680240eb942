#pragma once
// The directories that the file-system scope's variables stand for: the
// application's own per-user directories (named after its identifier) and
// the user's download directory.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brindle::desktop::config {

enum class BaseDirectory { AppConfig, AppData, AppLocalData, AppCache, AppLog, Download };

// "$APPCONFIG" and the like (without the "$"); none for another name.
std::optional<BaseDirectory> base_directory_named(std::string_view variable);

// Looks up an environment variable; none when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view)>;

// The process's environment.
std::optional<std::string> environment_value(std::string_view name);

// A user directory ("DOWNLOAD", "DOCUMENTS", "DESKTOP", "PICTURES",
// "VIDEOS", "MUSIC"): XDG_<NAME>_DIR, else its line in the user-dirs.dirs
// file of the configuration home; none when it is the home itself (the
// user-dirs rules' "none") or not configured.
std::optional<std::filesystem::path> user_directory(std::string_view name, const EnvironmentLookup& environment);

// Each directory as an absolute path, or none when it cannot be resolved
// (no usable HOME, no download directory configured). An unresolved
// directory gives no scope entry, never the empty path.
struct BaseDirectories {
  std::optional<std::filesystem::path> app_config;
  std::optional<std::filesystem::path> app_data;
  std::optional<std::filesystem::path> app_local_data;
  std::optional<std::filesystem::path> app_cache;
  std::optional<std::filesystem::path> app_log;
  std::optional<std::filesystem::path> download;
  // HOME, against which the others are judged (see too_wide_to_grant).
  std::optional<std::filesystem::path> home;

  const std::optional<std::filesystem::path>& of(BaseDirectory which) const;

  // The XDG base directories joined with the identifier (the log directory:
  // the data directory, the identifier, "logs"); the download directory from
  // XDG_DOWNLOAD_DIR, else from the user-dirs.dirs file of the configuration
  // home. Relative values are ignored, as the XDG rules say.
  static BaseDirectories resolve(std::string_view identifier, const EnvironmentLookup& environment);
  static BaseDirectories from_environment(std::string_view identifier);
};

// Why a base directory, resolved, must grant nothing: it is the root, the
// home itself or an ancestor of the home (each of them would open the whole
// home); none for a narrower one. Both paths resolved (resolve_path).
inline constexpr std::string_view kTheRootDirectory = "the root directory";
inline constexpr std::string_view kTheHomeDirectory = "the home directory";
inline constexpr std::string_view kAnAncestorOfTheHome = "an ancestor of the home directory";
std::optional<std::string_view> too_wide_to_grant(const std::filesystem::path& resolved,
                                                  const std::optional<std::filesystem::path>& resolved_home);

}  // namespace brindle::desktop::config
