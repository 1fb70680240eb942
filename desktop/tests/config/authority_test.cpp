/*
 * Checks the authority that decides whether a page may run a command with given arguments. An
 * authority is created from a capability, which holds allowed and denied keys with their scopes,
 * and from the user's base directories; a check then passes or gives a refusal whose text the
 * tests compare. The fixture resolves the directories from an environment made up below a
 * temporary home, and the same home yields the expected paths. Most tests use the application's
 * resolved capability, and the last two build their own to reach further rules. Links and
 * directories are laid out before the authority is created.
 */
#include "config/authority.hpp"

#include <map>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace brindle::desktop::config {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kId = "com.qdx.brindle";

// A user's home in a temporary directory; the application's directories
// below it as the XDG rules place them, the download directory only when
// asked for.
class AuthorityTest : public ::testing::Test {
 protected:
  // Links in the temporary directory's own path are resolved first, because later tests compare
  // home_ as text with directories that the code under test has resolved.
  void SetUp() override { home_ = fs::canonical(temp_.path()); }

  BaseDirectories directories(bool with_download = false) const {
    std::string home = home_.string();
    // The lookup answers for HOME and, on request, the download directory. Every other name counts
    // as unset, so the environment of the machine running the tests has no influence.
    return BaseDirectories::resolve(kId, [home, with_download](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return home;
      if (name == "XDG_DOWNLOAD_DIR" && with_download) return home + "/Downloads";
      return std::nullopt;
    });
  }

  RuntimeAuthority authority(bool with_download = false) const {
    auto a = RuntimeAuthority::create(resolved_capability(), directories(with_download));
    EXPECT_TRUE(a) << a.error().to_string();
    return *a;
  }

  // "$APPCONFIG/a" and "$HOME/.bashrc" as the paths they stand for.
  std::string expand(std::string_view path) const {
    // The download directory is included here even when the authority under test has none, so
    // "$DOWNLOAD" can be expanded in every test.
    auto dirs = directories(true);
    // No name here is the beginning of another, so the order does not matter. The rest of the path
    // is kept as written: "$APPCONFIG-other/x" becomes the configuration directory's path followed
    // by "-other/x", and ".." parts are left for the authority to resolve.
    const std::pair<std::string_view, fs::path> names[] = {
        {"$APPCONFIG", *dirs.app_config}, {"$APPDATA", *dirs.app_data}, {"$APPLOCALDATA", *dirs.app_local_data},
        {"$APPCACHE", *dirs.app_cache},   {"$APPLOG", *dirs.app_log},   {"$DOWNLOAD", *dirs.download},
        {"$HOME", home_},
    };
    for (const auto& [name, dir] : names) {
      if (path.starts_with(name)) return dir.string() + std::string(path.substr(name.size()));
    }
    return std::string(path);
  }

  brindle::testing::TempDir temp_;
  fs::path home_;
};

// The page's text of a refusal, or "" for a pass.
std::string verdict(const Result<void>& result) {
  if (result) return "";
  // The kind is checked here for every refusal, so the callers need to compare only the text.
  EXPECT_EQ(result.error().kind(), BrindleError::Kind::PermissionDenied);
  return result.error().message();
}

// Window and web view are both "main" and the content is local, so only the key and the arguments
// decide. Leaving the arguments out tests a command that was given none.
std::string check_local(const RuntimeAuthority& a, std::string_view key, std::vector<std::string> arguments = {}) {
  return verdict(a.check(key, "main", "main", Content::local(), arguments));
}

TEST_F(AuthorityTest, GrantHolds130KeysWithEachKindsCount) {
  const auto& capability = resolved_capability();
  std::map<std::string, int> per_kind;
  for (const auto& [key, records] : capability.allowed_commands) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    // The kind stands between "plugin:", which is 7 characters long, and the bar. In
    // "plugin:fs|read" the bar is at 9, so 9 - 7 = 2 characters give "fs".
    ++per_kind[key.substr(7, key.find('|') - 7)];
    ASSERT_FALSE(records.empty()) << key;
    // All records have one shape: local content, any window, no web-view pattern and no scope of
    // their own. Differences between commands therefore come from the key and the global scopes.
    for (const auto& r : records) {
      EXPECT_EQ(r.context.kind, ExecutionContextKind::Local) << key;
      EXPECT_EQ(r.windows, std::vector<std::string>{"*"}) << key;
      EXPECT_TRUE(r.webviews.empty() && !r.scope_id) << key;
    }
  }
  // The rows add up to 45, 48 and 37, which makes the 130 checked below. Comparing whole maps also
  // catches a kind that is new or gone, which the total alone could hide. A change to the grant
  // has to be made here as well.
  const std::map<std::string, int> expected = {
      {"app", 5},        {"event", 4},  {"image", 5},   {"menu", 22}, {"path", 8},   {"resources", 1},
      {"tray", 11},      {"webview", 5}, {"window", 26}, {"clipboard-manager", 1},   {"dialog", 5},
      {"fs", 24},        {"http", 4},   {"opener", 2},  {"process", 2}, {"shell", 1}, {"updater", 4},
  };
  EXPECT_EQ(per_kind, expected);
  EXPECT_EQ(capability.allowed_commands.size(), 130u);
  EXPECT_EQ(authority().granted_keys().size(), 130u);
  EXPECT_TRUE(capability.allowed_commands.contains("plugin:app|shell_version"));
  EXPECT_TRUE(capability.denied_commands.empty());
  EXPECT_TRUE(capability.command_scopes.empty());
  // Only two kinds have a global scope. The http kind has commands but no scope, which fits the
  // test below where each fetch address is refused.
  EXPECT_EQ(capability.global_scopes.size(), 2u);
  EXPECT_TRUE(capability.global_scopes.contains("fs") && capability.global_scopes.contains("opener"));
  EXPECT_FALSE(capability.application_permissions_declared);
}

TEST_F(AuthorityTest, CommandsOutsideTheGrantAreRefusedByTheAcl) {
  auto a = authority();
  // Keys match only as a whole and exactly: a trailing space, a missing "plugin:" or other letter
  // case makes a key that was not granted. The path passed along lies inside the file-system
  // scope, so for the fs keys it cannot be the reason for the refusal.
  for (std::string_view key : {"plugin:fs|size", "plugin:shell|execute", "plugin:shell|spawn", "plugin:shell|kill",
                               "plugin:shell|stdin_write", "plugin:opener|open_path", "plugin:window|set_title",
                               "plugin:window|close", "plugin:window|create", "plugin:single-instance|focus",
                               "plugin:clipboard-manager|write_text", "plugin:fs|read_file ", "fs|read_file",
                               "PLUGIN:fs|read_file", "start_service", ""}) {
    EXPECT_EQ(check_local(a, key, {expand("$APPCONFIG/x")}), not_allowed_by_acl(key)) << key;
  }
  // Elsewhere the expected text comes from the same header as the code under test, so one literal
  // is spelled out to pin the wording.
  EXPECT_EQ(check_local(a, "plugin:window|set_title"), "Command plugin:window|set_title not allowed by ACL");
}

TEST_F(AuthorityTest, OpenerOpensItsFourSchemesOnly) {
  auto a = authority();
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"http://localhost:8080/a/b", true},
      {"http://192.168.1.20:3000/", true},
      {"https://x", true},
      {"mailto:a", true},
      {"mailto:a?subject=attach&body=attachment", true},
      {"tel:1", true},
      {"ftp://x", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"HTTP://x", false},
      {"/etc/passwd", false},
      {"", false},
      // Mail that would attach the user's files.
      {"mailto:a?attach=x", false},
      {"mailto:a?subject=hi&attachment=/home/u/.ssh/id_rsa", false},
      {"mailto:a?ATTACH=x", false},
      {"mailto:a?%61ttach=x", false},
      {"mailto:a?attach", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_local(a, "plugin:opener|open_url", {c.url}), c.allowed ? "" : not_allowed_to_open_url(c.url))
        << c.url;
  }
  EXPECT_EQ(check_local(a, "plugin:opener|open_url", {"ftp://x"}), "Not allowed to open url ftp://x");
  // With no address there is nothing to match against the list, and the command is refused, not
  // passed.
  EXPECT_NE(check_local(a, "plugin:opener|open_url"), "");
  // A path to reveal is judged by the file-system scope, not the opener's list.
  EXPECT_EQ(check_local(a, "plugin:opener|reveal_item_in_dir", {expand("$APPCONFIG/a")}), "");
  EXPECT_EQ(check_local(a, "plugin:opener|reveal_item_in_dir", {expand("$HOME/.bashrc")}),
            forbidden_path(expand("$HOME/.bashrc")));
  // The image kind has no scope of its own, but this command takes a path, so the path is held to
  // the file-system scope.
  EXPECT_EQ(check_local(a, "plugin:image|from_path", {expand("$HOME/.bashrc")}), forbidden_path(expand("$HOME/.bashrc")));
  EXPECT_EQ(check_local(a, "plugin:image|from_path", {expand("$APPDATA/i.png")}), "");
}

TEST_F(AuthorityTest, HttpFetchIsRefusedForEveryAddress) {
  auto a = authority();
  // The fetch key itself is granted, so the check gets past the key and fails on the address. That
  // is why the expected text is the one about the url and not the ACL one.
  for (std::string url : {"http://localhost:7333", "http://127.0.0.1:7333/api/orchestrator/status", "https://x"}) {
    EXPECT_EQ(check_local(a, "plugin:http|fetch", {url}), url_not_allowed(url)) << url;
  }
  EXPECT_EQ(check_local(a, "plugin:http|fetch", {"http://localhost:7333"}),
            "url not allowed on the configured scope: http://localhost:7333");
  // Commands on a fetch already made take no address.
  EXPECT_EQ(check_local(a, "plugin:http|fetch_cancel"), "");
}

TEST_F(AuthorityTest, FileSystemScopeIsTheSixDirectoriesAndTheirTrees) {
  // Real files where links are followed: a link inside the configuration
  // directory that leads out, and one outside that leads in.
  auto dirs = directories(true);
  // The configuration directory has to exist before a link can be placed in it.
  fs::create_directories(*dirs.app_config);
  fs::create_directories(home_ / ".ssh");
  // No id_rsa is created behind this link. The case "$APPCONFIG/keys/id_rsa" therefore shows that
  // links are followed in the part of a path that exists, even when the last name does not.
  fs::create_directory_symlink(home_ / ".ssh", *dirs.app_config / "keys");
  fs::create_directory_symlink(*dirs.app_config, home_ / "config-link");
  auto a = authority(true);
  struct Case {
    std::string_view path;
    bool allowed;
  };
  // A path is judged by where it leads, not by its spelling. "$APPCONFIG/./a/../b" comes down to
  // "$APPCONFIG/b" and passes, while "$APPCONFIG/../../x" climbs out and is refused. Directories
  // match by whole names, so a sibling whose name merely begins the same is outside. A relative
  // path is refused.
  const Case cases[] = {
      {"$APPCONFIG/a/b/c.txt", true},
      {"$APPCONFIG", true},
      {"$APPCONFIG/", true},
      {"$APPDATA/state.json", true},
      {"$APPLOCALDATA/x", true},
      {"$APPCACHE/x/y", true},
      {"$APPLOG/brindle.log", true},
      {"$DOWNLOAD/export.json", true},
      {"$APPCONFIG/./a/../b", true},
      {"$HOME/config-link/settings.json", true},
      {"$HOME/.bashrc", false},
      {"$APPCONFIG/../../x", false},
      {"$APPCONFIG/../com.qdx.brindle-other/x", false},
      {"$APPCONFIG-other/x", false},
      {"$APPCONFIG/keys/id_rsa", false},
      {"$HOME", false},
      {"/etc/hostname", false},
      {"a/b/c.txt", false},
  };
  // One command that reads, one that writes and one that removes: all three are held to the same
  // scope.
  for (std::string_view key : {"plugin:fs|read_text_file", "plugin:fs|write_file", "plugin:fs|remove"}) {
    for (const auto& c : cases) {
      const std::string path = expand(c.path);
      EXPECT_EQ(check_local(a, key, {path}), c.allowed ? "" : forbidden_path(path)) << key << " " << c.path;
    }
  }
  // Every path a command names is tested; commands on an open file name none.
  EXPECT_EQ(check_local(a, "plugin:fs|rename", {expand("$APPCONFIG/a"), expand("$HOME/a")}),
            forbidden_path(expand("$HOME/a")));
  // A missing path is treated as an empty one and refused, because read_file needs a path. The
  // read command below works without one and passes.
  EXPECT_EQ(check_local(a, "plugin:fs|read_file"), forbidden_path(""));
  EXPECT_EQ(check_local(a, "plugin:fs|read"), "");
  // An argument is tested even when the command can do without it, so a path outside the scope is
  // refused here too.
  EXPECT_EQ(check_local(a, "plugin:fs|fstat", {"/etc/hostname"}), forbidden_path("/etc/hostname"));
}

// shell open handed mail with an attachment to xdg-open, open_url let
// ";attach" and an escaped "=" through, and a line break reached xdg-open
// inside its one argument: each command judged addresses its own way.
TEST_F(AuthorityTest, OpenerJudgesEveryAddressOnceForEveryCommand) {
  auto a = authority();
  // "%2561ttach" decodes to "%61ttach" and only a second pass gives "attach", so one pass would
  // let it through. A semicolon separates fields as "&" does, an escaped "=" still ends a name,
  // and blanks around a name are ignored. Control characters are refused both raw and escaped. The
  // last string is given its length, 11 + 2 = 13, because a plain literal would end at the zero
  // byte.
  const std::string refused[] = {
      "mailto:a@b.test?attach=/etc/passwd",
      "mailto:a@b.test?x=1;attach=/etc/passwd",
      "mailto:a@b.test?attach%3D/etc/passwd",
      "mailto:a@b.test?%2561ttach=/etc/passwd",
      "mailto:a@b.test?subject=x&%20Attachment%20=/etc/passwd",
      "http://x\n--help",
      "https://xy/%0a--help",
      "https://xy/\tz",
      "https://xy/\x7f",
      std::string("https://xy/\0z", 13),
  };
  // Both commands run through the same lists, so a rule added for one of them alone fails here.
  for (const std::string key : {"plugin:opener|open_url", "plugin:shell|open"}) {
    for (const auto& url : refused) EXPECT_EQ(check_local(a, key, {url}), not_allowed_to_open_url(url)) << key << " " << url;
    for (const std::string url : {"mailto:ab?subject=attach&body=attachment", "https://xy/a%20b?q=1;r=2"}) {
      EXPECT_EQ(check_local(a, key, {url}), "") << key << " " << url;
    }
  }
}

TEST_F(AuthorityTest, NoDownloadDirectoryGivesNoDownloadEntry) {
  auto dirs = directories(false);
  // The rest of the test means nothing unless the directory is really absent, so this is settled
  // first.
  ASSERT_FALSE(dirs.download);
  auto a = authority(false);
  // Had the missing directory become "", "$DOWNLOAD/**" would be "/**".
  for (const std::string& path : std::vector<std::string>{"/etc/hostname", "/", "/x", home_.string() + "/Downloads/a"}) {
    EXPECT_EQ(check_local(a, "plugin:fs|read_text_file", {path}), forbidden_path(path)) << path;
  }
  EXPECT_EQ(check_local(a, "plugin:fs|read_text_file", {expand("$APPCONFIG/a")}), "");
}

// With "~/Downloads" a link to the home, read_text_file ~/.ssh/id_ed25519
// returned the key: the home was recognised only as written, and an
// ancestor of it ("$HOME/..", "/") not at all.
TEST_F(AuthorityTest, DownloadDirectoryThatResolvesToTheHomeOrAboveGrantsNothing) {
  brindle::testing::write_file(home_ / ".ssh/id_ed25519", "key");
  // Two of these links lead to places that must not be granted, the home and the root. The real
  // directory after them serves the second half of the test, where a grant is expected.
  fs::create_directory_symlink(home_, home_ / "Downloads");
  fs::create_directory_symlink("/", home_ / "root-link");
  fs::create_directories(home_ / "real-downloads");
  const std::string home = home_.string();
  struct Case {
    std::string what;
    std::optional<std::string> variable;   // XDG_DOWNLOAD_DIR
    std::optional<std::string> user_dirs;  // else the user-dirs.dirs line
    std::string resolved;
    std::string_view reason;
  };
  const Case cases[] = {
      {"a link to the home in user-dirs.dirs", std::nullopt, "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", home,
       kTheHomeDirectory},
      {"a link to the home in the variable", home + "/Downloads", std::nullopt, home, kTheHomeDirectory},
      {"the home's parent", home + "/..", std::nullopt, home_.parent_path().string(), kAnAncestorOfTheHome},
      {"the root", "/", std::nullopt, "/", kTheRootDirectory},
      {"a link to the root", home + "/root-link", std::nullopt, "/", kTheRootDirectory},
  };
  for (const auto& c : cases) {
    // The configuration directory is cleared for each case, so a user-dirs.dirs file written for
    // an earlier one cannot supply the download directory of a later one.
    fs::remove_all(home_ / ".config");
    if (c.user_dirs) brindle::testing::write_file(home_ / ".config/user-dirs.dirs", *c.user_dirs);
    // In the first case the variable is unset, so the directory has to come from the file written
    // above. The others set the variable and have no file.
    auto dirs = BaseDirectories::resolve(kId, [&](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return home;
      if (name == "XDG_DOWNLOAD_DIR") return c.variable;
      return std::nullopt;
    });
    // Resolving still reports the directory; it is the authority that gives no grant for it. Were
    // it missing here, the refusals below would prove nothing.
    ASSERT_TRUE(dirs.download) << c.what;
    // The capture has to exist before the authority is created, as creation is what logs the
    // message.
    brindle::testing::LogCapture log;
    auto a = RuntimeAuthority::create(resolved_capability(), dirs);
    ASSERT_TRUE(a) << c.what;
    // With Downloads linked to the home, "Downloads/x" is a file in the home itself, so it is
    // refused like the key file.
    for (const std::string& path : {home + "/.ssh/id_ed25519", home + "/Downloads/x", std::string("/etc/hostname")}) {
      EXPECT_EQ(check_local(*a, "plugin:fs|read_text_file", {path}), forbidden_path(path)) << c.what << " " << path;
    }
    // The application's own directories are granted still.
    EXPECT_EQ(check_local(*a, "plugin:fs|read_text_file", {expand("$APPCONFIG/x")}), "") << c.what;
    // The whole list is compared: one message for the dropped directory, giving the resolved path
    // and the reason, and none from the checks made in between.
    EXPECT_EQ(log.messages(), std::vector<std::string>{base_directory_grants_nothing("DOWNLOAD", c.resolved, c.reason)})
        << c.what;
  }
  // A download directory of its own, reached through a link or not, is granted, and logs nothing.
  fs::create_directory_symlink(home_ / "real-downloads", home_ / "dl-link");
  // The path is checked as the user would write it, through the link in the second round. The key
  // file stays refused in both, so the grant covers the directory and not its parent.
  for (const std::string& dir : {home + "/real-downloads", home + "/dl-link"}) {
    auto dirs = BaseDirectories::resolve(kId, [&](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return home;
      if (name == "XDG_DOWNLOAD_DIR") return dir;
      return std::nullopt;
    });
    brindle::testing::LogCapture log;
    auto a = RuntimeAuthority::create(resolved_capability(), dirs);
    ASSERT_TRUE(a);
    EXPECT_EQ(check_local(*a, "plugin:fs|read_text_file", {dir + "/x"}), "") << dir;
    EXPECT_EQ(check_local(*a, "plugin:fs|read_text_file", {home + "/.ssh/id_ed25519"}),
              forbidden_path(home + "/.ssh/id_ed25519"));
    EXPECT_TRUE(log.messages().empty()) << dir;
  }
}

TEST_F(AuthorityTest, ShellOpenFollowsTheKindsOwnPattern) {
  auto a = authority();
  struct Case {
    std::string argument;
    bool allowed;
  };
  const Case cases[] = {
      {"https://ab", true}, {"http://x/y", true},   {"mailto:ab", true},   {"tel:12", true},
      {"https://a", false}, {"https://", false},    {"/etc/passwd", false}, {"ftp://abc", false},
      {"https:///x", false}, {"file:///etc", false}, {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_local(a, "plugin:shell|open", {c.argument}), c.allowed ? "" : not_allowed_to_open_url(c.argument))
        << c.argument;
  }
}

TEST_F(AuthorityTest, EveryWindowGetsTheGrantOfMainAndRemoteContentNothing) {
  auto a = authority();
  const std::vector<std::string> url = {"http://localhost:9/x"};
  // The last label shows the punctuation that a label may contain: hyphen, underscore, slash and
  // colon.
  for (std::string_view label : {"main", "other", "a-b_c/d:e"}) {
    EXPECT_EQ(verdict(a.check("plugin:opener|open_url", label, label, Content::local(), url)), "") << label;
  }
  // Labels the window shell never gives, an unknown content kind.
  for (std::string_view label : {"", "bad label", "main\n", "\xC3\xA9"}) {
    // The granted window pattern is "*", so the refusal comes from the form of the label and not
    // from the pattern. Each label is tried once as the window and once as the web view, because
    // either one alone must be enough to refuse.
    EXPECT_EQ(verdict(a.check("plugin:opener|open_url", label, "main", Content::local(), url)),
              not_allowed_by_acl("plugin:opener|open_url"))
        << label;
    EXPECT_EQ(verdict(a.check("plugin:opener|open_url", "main", label, Content::local(), url)),
              not_allowed_by_acl("plugin:opener|open_url"))
        << label;
  }
  // The number matches no known kind of content. Such a value must get nothing and must not be
  // taken for local content.
  Content unknown{static_cast<ContentKind>(7), {}};
  EXPECT_EQ(verdict(a.check("plugin:opener|open_url", "main", "main", unknown, url)),
            not_allowed_by_acl("plugin:opener|open_url"));
  // All records of this grant are for local content, so no key is left for a remote page. The text
  // is the ACL one for every key, even where the argument would fail a scope, which shows that the
  // origin is judged before the arguments.
  for (const auto& key : a.granted_keys()) {
    EXPECT_EQ(verdict(a.check(key, "main", "main", Content::remote("https://example.com/"), url)), not_allowed_by_acl(key))
        << key;
  }
}

// The general rules on a capability of the test's own: denied keys,
// deny entries, remote records, web-view labels and single-command scopes.
TEST_F(AuthorityTest, DenialsRemoteRecordsAndCommandScopesOfAnyCapability) {
  auto dirs = directories(true);
  auto path_entry = [](std::string p) { return ScopeValue{ScopeValue::Map{{"path", ScopeValue{std::move(p)}}}}; };
  auto url_entry = [](std::string u) { return ScopeValue{ScopeValue::Map{{"url", ScopeValue{std::move(u)}}}}; };
  ResolvedCapability c;
  // The members are the content, the window patterns, the web-view patterns and the scope number,
  // in that order. This record allows local content in the window "main".
  const ResolvedCommand local{ExecutionContext::local(), {"main"}, {}, std::nullopt};
  c.allowed_commands["plugin:fs|read_file"] = {local};
  c.allowed_commands["plugin:fs|remove"] = {local};
  // The key is both allowed and denied with the same record, so the case below shows that denial
  // wins.
  c.denied_commands["plugin:fs|remove"] = {local};
  // This record has no window pattern and is matched by its web-view label alone: window "w" with
  // "panel-1" passes, and the same window with "sheet" does not.
  c.allowed_commands["plugin:opener|open_url"] = {
      {ExecutionContext::remote("https://trusted.example/*"), {}, {"panel-*"}, std::nullopt}};
  // Scope 7 belongs to this one command. It adds to the kind's global scope and does not replace
  // it, so write_file reaches both the download and the configuration directory, while read_file
  // reaches only the latter.
  c.allowed_commands["plugin:fs|write_file"] = {{ExecutionContext::local(), {"main"}, {}, 7}};
  c.command_scopes[7].allow.push_back(path_entry("$DOWNLOAD/**"));
  c.global_scopes["fs"].allow.push_back(path_entry("$APPCONFIG/**"));
  // The denied tree lies inside the allowed one. A path such as "secret/k" matches both entries
  // and is refused, whereas "a" matches only the allowed one.
  c.global_scopes["fs"].deny.push_back(path_entry("$APPCONFIG/secret/**"));
  c.global_scopes["opener"].allow.push_back(url_entry("https://*"));
  auto a = RuntimeAuthority::create(c, dirs);
  ASSERT_TRUE(a) << a.error().to_string();

  const std::string config_file = expand("$APPCONFIG/a"), secret = expand("$APPCONFIG/secret/k");
  const std::string download = expand("$DOWNLOAD/d");
  const auto trusted = Content::remote("https://trusted.example/page");
  struct Case {
    std::string_view what;
    std::string_view key;
    std::string_view window, webview;
    Content content;
    std::string argument;
    std::string verdict;
  };
  const Case cases[] = {
      {"allowed", "plugin:fs|read_file", "main", "main", Content::local(), config_file, ""},
      {"other window", "plugin:fs|read_file", "other", "other", Content::local(), config_file,
       not_allowed_by_acl("plugin:fs|read_file")},
      {"deny entry", "plugin:fs|read_file", "main", "main", Content::local(), secret, forbidden_path(secret)},
      {"denied key", "plugin:fs|remove", "main", "main", Content::local(), config_file,
       not_allowed_by_acl("plugin:fs|remove")},
      {"own scope", "plugin:fs|write_file", "main", "main", Content::local(), download, ""},
      {"global scope too", "plugin:fs|write_file", "main", "main", Content::local(), config_file, ""},
      {"other command, not its scope", "plugin:fs|read_file", "main", "main", Content::local(), download,
       forbidden_path(download)},
      {"remote record", "plugin:opener|open_url", "w", "panel-1", trusted, "https://x", ""},
      {"remote record, other web view", "plugin:opener|open_url", "w", "sheet", trusted, "https://x",
       not_allowed_by_acl("plugin:opener|open_url")},
      {"remote record, other address", "plugin:opener|open_url", "w", "panel-1",
       Content::remote("https://trusted.example.evil/"), "https://x", not_allowed_by_acl("plugin:opener|open_url")},
      {"remote record, local content", "plugin:opener|open_url", "w", "panel-1", Content::local(), "https://x",
       not_allowed_by_acl("plugin:opener|open_url")},
  };
  for (const auto& t : cases) {
    EXPECT_EQ(verdict(a->check(t.key, t.window, t.webview, t.content, {t.argument})), t.verdict) << t.what;
  }
}

TEST_F(AuthorityTest, CapabilityThatDoesNotParseIsRefused) {
  auto path_entry = [](std::string p) { return ScopeValue{ScopeValue::Map{{"path", ScopeValue{std::move(p)}}}}; };
  const ResolvedCommand local{ExecutionContext::local(), {"*"}, {}, std::nullopt};
  struct Case {
    std::string_view what;
    // A plain function pointer takes only lambdas without captures, so the rows below build their
    // scope entries in place and do not use path_entry.
    void (*spoil)(ResolvedCapability&);
  };
  // In "$APPDATA/a**" the double star is only part of a name and not a whole one, which makes the
  // pattern bad. Scope number 3 has no entry among the command scopes. In the last row, merely
  // naming "dialog" creates an empty scope in the map, and even an empty one is refused for a kind
  // that has none.
  const Case cases[] = {
      {"window pattern", [](ResolvedCapability& c) { c.allowed_commands["plugin:fs|read_file"][0].windows = {"[main"}; }},
      {"remote address pattern",
       [](ResolvedCapability& c) {
         c.allowed_commands["plugin:fs|read_file"][0].context = ExecutionContext::remote("https://[x");
       }},
      {"unknown directory",
       [](ResolvedCapability& c) {
         c.global_scopes["fs"].allow.push_back(ScopeValue{ScopeValue::Map{{"path", ScopeValue{std::string("$NOPE/**")}}}});
       }},
      {"relative path",
       [](ResolvedCapability& c) {
         c.global_scopes["fs"].allow.push_back(ScopeValue{ScopeValue::Map{{"path", ScopeValue{std::string("a/**")}}}});
       }},
      {"bad path pattern",
       [](ResolvedCapability& c) {
         c.global_scopes["fs"].allow.push_back(ScopeValue{ScopeValue::Map{{"path", ScopeValue{std::string("$APPDATA/a**")}}}});
       }},
      {"entry without its member",
       [](ResolvedCapability& c) { c.global_scopes["fs"].allow.push_back(ScopeValue{std::string("$APPDATA")}); }},
      {"bad address pattern",
       [](ResolvedCapability& c) {
         c.global_scopes["opener"].allow.push_back(ScopeValue{ScopeValue::Map{{"url", ScopeValue{std::string("[x")}}}});
       }},
      {"undefined command scope", [](ResolvedCapability& c) { c.allowed_commands["plugin:fs|read_file"][0].scope_id = 3; }},
      {"scope of a kind without one", [](ResolvedCapability& c) { c.global_scopes["dialog"]; }},
  };
  for (const auto& t : cases) {
    // Every case starts from a new capability, so the damage of one case does not reach the next.
    ResolvedCapability c;
    c.allowed_commands["plugin:fs|read_file"] = {local};
    c.global_scopes["fs"].allow.push_back(path_entry("$APPCONFIG/**"));
    // The capability is accepted before it is spoiled, so the refusal after the change can come
    // only from the change.
    ASSERT_TRUE(RuntimeAuthority::create(c, directories())) << t.what;
    t.spoil(c);
    // The refusal comes when the authority is created and not at the first check, so a bad entry
    // cannot be dropped quietly and leave a grant that differs from the one written.
    EXPECT_FALSE(RuntimeAuthority::create(c, directories())) << t.what;
  }
}

}  // namespace
}  // namespace brindle::desktop::config
