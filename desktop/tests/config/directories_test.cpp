/*
 * Checks how the application directories follow from environment variables, when a download
 * directory is known, and which directories are too wide to grant. The environment is a map handed
 * to BaseDirectories::resolve() through lookup(), so each case states its own variables. The
 * download cases also need a real home directory, because user-dirs.dirs is read from disk below
 * it. A directory that cannot be determined is an empty optional, not an error.
 */
#include "config/directories.hpp"

#include <map>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace brindle::desktop::config {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string, std::less<>>;

EnvironmentLookup lookup(const Env& env) {
  // Captures the map by value, so the returned function stays valid after the caller's map is
  // gone. An unset variable gives nothing, while one set to an empty text gives that text.
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

constexpr std::string_view kIdentifier = "com.qdx.brindle";

TEST(DirectoriesTest, ApplicationDirectoriesFollowTheXdgRules) {
  struct Case {
    std::string_view what;
    Env env;
    std::optional<fs::path> config, data, cache, log;
  };
  // An XDG value replaces what stands before the identifier: /d/ gives /d/com.qdx.brindle, and the
  // log directory follows the data directory. A relative or empty value counts as unset, so c
  // falls back to /home/u/.config. Without an absolute home, only a directory with an XDG value of
  // its own is found.
  const Case cases[] = {
      {"home only", {{"HOME", "/home/u"}},
       "/home/u/.config/com.qdx.brindle", "/home/u/.local/share/com.qdx.brindle", "/home/u/.cache/com.qdx.brindle",
       "/home/u/.local/share/com.qdx.brindle/logs"},
      {"XDG homes", {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d/"}, {"XDG_CACHE_HOME", "/k"}},
       "/c/com.qdx.brindle", "/d/com.qdx.brindle", "/k/com.qdx.brindle", "/d/com.qdx.brindle/logs"},
      {"relative XDG values are ignored", {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "c"}, {"XDG_DATA_HOME", ""}},
       "/home/u/.config/com.qdx.brindle", "/home/u/.local/share/com.qdx.brindle", "/home/u/.cache/com.qdx.brindle",
       "/home/u/.local/share/com.qdx.brindle/logs"},
      {"no home", {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"a relative home", {{"HOME", "home/u"}}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"no home, XDG config", {{"XDG_CONFIG_HOME", "/c"}}, "/c/com.qdx.brindle", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto dirs = BaseDirectories::resolve(kIdentifier, lookup(c.env));
    EXPECT_EQ(dirs.app_config, c.config) << c.what;
    EXPECT_EQ(dirs.app_data, c.data) << c.what;
    // Both data directories are expected at the same path and share one column of the table.
    EXPECT_EQ(dirs.app_local_data, c.data) << c.what;
    EXPECT_EQ(dirs.app_cache, c.cache) << c.what;
    EXPECT_EQ(dirs.app_log, c.log) << c.what;
  }
}

TEST(DirectoriesTest, DownloadDirectoryOnlyWhereTheUserConfiguredOne) {
  brindle::testing::TempDir home;
  const std::string h = home.path().string();
  struct Case {
    std::string_view what;
    std::optional<std::string> user_dirs;  // the file's text
    Env env;
    std::optional<fs::path> download;
  };
  // In the file, $HOME is replaced only within a quoted value, and a backslash before an inner
  // quote is dropped. A directory that turns out to be the home itself counts as none, whether the
  // variable or the file names it, with or without a trailing slash.
  const Case cases[] = {
      {"nothing configured", std::nullopt, {}, std::nullopt},
      {"variable", std::nullopt, {{"XDG_DOWNLOAD_DIR", "/srv/downloads"}}, "/srv/downloads"},
      {"relative variable", std::nullopt, {{"XDG_DOWNLOAD_DIR", "downloads"}}, std::nullopt},
      {"variable names the home", std::nullopt, {{"XDG_DOWNLOAD_DIR", h + "/"}}, std::nullopt},
      {"file below the home", "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", {},
       home.path() / "Downloads"},
      {"file, absolute", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"/srv/dl\"\n", {}, "/srv/dl"},
      {"file, escaped quote", "XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Files\\\"\"\n", {}, home.path() / "My \"Files\""},
      {"file names the home itself", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", {}, std::nullopt},
      {"file names the home bare", "XDG_DOWNLOAD_DIR=\"$HOME\"\n", {}, std::nullopt},
      {"file, unquoted", "XDG_DOWNLOAD_DIR=$HOME/Downloads\n", {}, std::nullopt},
      {"file, relative", "XDG_DOWNLOAD_DIR=\"Downloads\"\n", {}, std::nullopt},
      {"variable wins over the file", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", {{"XDG_DOWNLOAD_DIR", "/v"}}, "/v"},
  };
  for (const auto& c : cases) {
    // The cases share one home, so a file left by the case before would be read by one that
    // expects none.
    std::filesystem::remove_all(home / ".config");
    if (c.user_dirs) brindle::testing::write_file(home / ".config/user-dirs.dirs", *c.user_dirs);
    Env env = c.env;
    // Set for each case here, because the path of the temporary home is known only at run time.
    env["HOME"] = h;
    EXPECT_EQ(BaseDirectories::resolve(kIdentifier, lookup(env)).download, c.download) << c.what;
  }
}

TEST(DirectoriesTest, OnlyTheRootTheHomeAndItsAncestorsAreTooWideToGrant) {
  struct Case {
    fs::path dir;
    std::optional<fs::path> home;
    // Empty when the directory may be granted, otherwise the reason against it.
    std::optional<std::string_view> why;
  };
  // Whole components are compared, not text: /home/user begins with /home/u but is neither the
  // home nor above it. Trailing slashes on either side change nothing. The root is also an
  // ancestor of the home, yet is reported as the root, and it is recognised even without a home.
  const Case cases[] = {
      {"/", "/home/u", kTheRootDirectory},
      {"/", std::nullopt, kTheRootDirectory},
      {"/home/u", "/home/u", kTheHomeDirectory},
      {"/home/u/", "/home/u", kTheHomeDirectory},
      {"/home/u", "/home/u/", kTheHomeDirectory},
      {"/home", "/home/u", kAnAncestorOfTheHome},
      {"/home/", "/home/u", kAnAncestorOfTheHome},
      {"/home/u/Downloads", "/home/u", std::nullopt},
      {"/home/user", "/home/u", std::nullopt},
      {"/home/u2", "/home/u", std::nullopt},
      {"/srv/dl", "/home/u", std::nullopt},
      {"/srv/dl", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(too_wide_to_grant(c.dir, c.home), c.why) << c.dir << " with the home " << c.home.value_or("none");
  }
}

TEST(DirectoriesTest, VariablesNameTheSixDirectories) {
  EXPECT_EQ(base_directory_named("APPCONFIG"), BaseDirectory::AppConfig);
  EXPECT_EQ(base_directory_named("APPLOCALDATA"), BaseDirectory::AppLocalData);
  EXPECT_EQ(base_directory_named("DOWNLOAD"), BaseDirectory::Download);
  // HOME is no name here, although resolve() reads a variable called that, and lower case is not
  // accepted either.
  EXPECT_EQ(base_directory_named("HOME"), std::nullopt);
  EXPECT_EQ(base_directory_named("appconfig"), std::nullopt);
}

}  // namespace
}  // namespace brindle::desktop::config
