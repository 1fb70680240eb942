/*
 * Decides whether a page's call of a command may go ahead. RuntimeAuthority::create turns a
 * resolved capability into compiled patterns once: caller records under each command key, and
 * allow and deny scopes by kind or by scope number. RuntimeAuthority::check then reads that
 * compiled state for a call, narrowing the key's records to those that fit the caller before it
 * holds the arguments against the scopes. Directory variables are filtered by grantable before a
 * pattern is built on them, so create must run its steps in that order. Configuration mistakes
 * come back from create as errors, refusals from check as permission errors.
 */
#include "config/authority.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "config/globs.hpp"
#include "utils/log/log.hpp"

namespace brindle::desktop::config {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "brindle::desktop::config::authority";

// What a command's scope tests. A kind's commands that work on an open
// resource (by its number) take no path or address of their own.
enum class ScopeTest {
  // The caller's records alone decide; check returns before it looks at the arguments.
  None,
  FileSystemPaths,     // required
  FileSystemResource,  // paths tested when given
  OpenerUrl,
  OpenerPath,
  HttpUrl,
  HttpResource,
  // Judged by the fixed pattern below and opener_refuses, without reading a configured scope.
  ShellOpen,
};

// The shell kind's own validation of `open`, its default pattern: the
// configuration gives that kind no settings.
constexpr std::string_view kShellOpenPattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

// The table is built on the first call and kept. A key that is not listed gets None, so a command
// that takes a path or an address has to be entered here for its arguments to be tested.
ScopeTest scope_test_of(std::string_view key) {
  static const std::map<std::string, ScopeTest, std::less<>> tests = [] {
    std::map<std::string, ScopeTest, std::less<>> t;
    for (auto c : {"exists", "lstat", "open", "read_dir", "read_file", "read_text_file", "read_text_file_lines", "stat",
                   "watch", "copy_file", "create", "mkdir", "remove", "rename", "truncate", "write_file",
                   "write_text_file"}) {
      t[command_key("fs", c)] = ScopeTest::FileSystemPaths;
    }
    for (auto c : {"fstat", "read", "read_text_file_lines_next", "seek", "unwatch", "ftruncate", "write"}) {
      t[command_key("fs", c)] = ScopeTest::FileSystemResource;
    }
    t[command_key("opener", "open_url")] = ScopeTest::OpenerUrl;
    t[command_key("opener", "reveal_item_in_dir")] = ScopeTest::OpenerPath;
    t[command_key("image", "from_path")] = ScopeTest::FileSystemPaths;
    // The tray writes its icons there: a directory the page may write, when it names one.
    t[command_key("tray", "set_temp_dir_path")] = ScopeTest::FileSystemResource;
    t[command_key("http", "fetch")] = ScopeTest::HttpUrl;
    for (auto c : {"fetch_cancel", "fetch_read_body", "fetch_send"}) t[command_key("http", c)] = ScopeTest::HttpResource;
    t[command_key("shell", "open")] = ScopeTest::ShellOpen;
    return t;
  }();
  auto it = tests.find(key);
  return it == tests.end() ? ScopeTest::None : it->second;
}

// The kind whose scope a command's test reads.
std::string_view scope_kind_of(ScopeTest test) {
  // The result is the key under which check looks up the global scope and the kind for which
  // create compiles a command's own scope.
  switch (test) {
    // A path shown in the file manager is a path the page may name: the
    // file-system scope's, never wider.
    case ScopeTest::FileSystemPaths:
    case ScopeTest::FileSystemResource:
    case ScopeTest::OpenerPath: return "fs";
    case ScopeTest::OpenerUrl: return "opener";
    case ScopeTest::HttpUrl:
    case ScopeTest::HttpResource: return "http";
    // The empty kind makes create reject a record of such a command that names a scope.
    case ScopeTest::None:
    case ScopeTest::ShellOpen: return {};
  }
  return {};
}

// Window and web-view labels as the window shell accepts them.
bool is_valid_label(std::string_view label) {
  // An empty label is refused explicitly, since all_of is true for an empty range.
  return !label.empty() && std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

// Gives -1 for anything that is not a hexadecimal digit; fully_decoded tests for that before it
// does arithmetic with the result.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The address as a program that takes it may read it: percent escapes
// decoded until none is left (so "%2561" is "a" too), lower case.
std::string fully_decoded(std::string_view url) {
  std::string text(url);
  // A round undoes one layer of escapes. "%2561" becomes "%61" in the first round, because "%25"
  // is "%" and "61" is copied; the second makes it "a", and the third changes nothing and ends the
  // loop.
  for (int round = 0; round < 8; ++round) {
    std::string decoded;
    bool changed = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      // A "%" without two hexadecimal digits after it stays as written and does not count as a
      // change.
      if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
        c = static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
        i += 2;
        changed = true;
      }
      // Lowering comes after decoding so that escaped capitals are covered: "%41" is 4 * 16 + 1 =
      // 65, "A", and is stored as "a".
      decoded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    text = std::move(decoded);
    if (!changed) break;
  }
  return text;
}

// The result is a view into `text`, empty when there is nothing but spaces and tabs.
std::string_view trimmed(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// A mail address that asks the mail program to attach a file ("attach" or
// "attachment" among its header fields, however spelt: escaped, in any
// case, after "&" or ";") would let a page send the user's files away.
bool asks_for_attachment(std::string_view decoded) {
  // Expects the output of fully_decoded: the comparisons here are with lower-case text, and an
  // escaped "&" or "=" must already be a plain one to split the fields.
  if (!decoded.starts_with("mailto:")) return false;
  auto query = decoded.find('?');
  if (query == std::string_view::npos) return false;
  // For "mailto:a?subject=x;attach=/f" the fields are "subject=x" and "attach=/f"; the second
  // one's name is "attach", so the answer is true.
  auto fields = decoded.substr(query + 1);
  while (!fields.empty()) {
    auto end = fields.find_first_of("&;");
    auto field = fields.substr(0, end);
    // Without a "=" the whole field is the name, so a bare "attach" counts too.
    auto name = trimmed(field.substr(0, field.find('=')));
    if (name == "attach" || name == "attachment") return true;
    // The last field has no separator after it. Going on would compute npos + 1, which wraps to 0,
    // and the loop would never shorten `fields`.
    if (end == std::string_view::npos) break;
    fields.remove_prefix(end + 1);
  }
  return false;
}

// The one judgement of every address that goes to the opener, whichever
// command asks: no control character (a line break would reach the
// program as a second line of its one argument), written or escaped, and
// no attachment.
bool opener_refuses(std::string_view url) {
  auto decoded = fully_decoded(url);
  for (std::string_view text : {url, std::string_view(decoded)}) {
    // As unsigned char, the bytes of non-ASCII UTF-8 text are 0x80 and above; as a signed char
    // they would be negative and be taken for control characters.
    for (unsigned char c : text) {
      if (c < 0x20 || c == 0x7f) return true;
    }
  }
  return asks_for_attachment(decoded);
}

// One record of who may call a command. `url` is set for remote records alone, and `scope_id`,
// when present, is a key of Compiled::command_scopes.
struct CompiledRecord {
  ExecutionContextKind context = ExecutionContextKind::Local;
  std::optional<TextGlob> url;
  std::vector<TextGlob> windows;
  std::vector<TextGlob> webviews;
  std::optional<std::uint64_t> scope_id;
};

// Paths and addresses are kept apart because check matches an argument against one of the two
// lists, chosen by the command's test.
struct CompiledEntries {
  std::vector<PathGlob> paths;
  std::vector<TextGlob> urls;
};

struct CompiledScope {
  CompiledEntries allow;
  CompiledEntries deny;
};

// The first pattern that does not compile fails the whole list, so a configuration is not accepted
// with part of its patterns missing.
Result<std::vector<TextGlob>> compile_globs(const std::vector<std::string>& patterns) {
  std::vector<TextGlob> globs;
  for (const auto& p : patterns) {
    auto glob = TextGlob::compile(p);
    if (!glob) return unexpected(glob.error());
    globs.push_back(std::move(*glob));
  }
  return globs;
}

Result<std::vector<CompiledRecord>> compile_records(const std::vector<ResolvedCommand>& records) {
  std::vector<CompiledRecord> out;
  for (const auto& r : records) {
    CompiledRecord c;
    c.context = r.context.kind;
    // A local record's address pattern is not compiled; its `url` stays empty.
    if (r.context.kind == ExecutionContextKind::Remote) {
      auto url = TextGlob::compile(r.context.url_pattern);
      if (!url) return unexpected(url.error());
      c.url = std::move(*url);
    }
    auto windows = compile_globs(r.windows);
    if (!windows) return unexpected(windows.error());
    auto webviews = compile_globs(r.webviews);
    if (!webviews) return unexpected(webviews.error());
    c.windows = std::move(*windows);
    c.webviews = std::move(*webviews);
    c.scope_id = r.scope_id;
    out.push_back(std::move(c));
  }
  return out;
}

// "$APPCONFIG/**": the variable's directory, resolved as arguments are, then
// the rest as a pattern. Leaves `out` alone when the directory is unknown on
// this machine: an unresolved directory never becomes "" (which would make
// "$DOWNLOAD/**" "/**").
Result<void> compile_path_entry(std::string_view pattern, const BaseDirectories& dirs, std::vector<PathGlob>& out) {
  // A pattern that starts with "/" keeps these values: the root as its base and the whole text as
  // its tail.
  fs::path base = "/";
  std::string_view tail = pattern;
  if (pattern.starts_with("$")) {
    auto slash = pattern.find('/');
    auto name = pattern.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
    auto which = base_directory_named(name);
    if (!which) {
      return unexpected(BrindleError::configuration(fmt::format("unknown directory variable in scope pattern '{}'", pattern)));
    }
    const auto& dir = dirs.of(*which);
    if (!dir) return {};
    // check compares resolved paths, so a base reached through a link has to be resolved as well,
    // or its patterns would miss the files below it.
    auto resolved = resolve_path(dir->string());
    if (!resolved) return {};
    base = *resolved;
    tail = slash == std::string_view::npos ? std::string_view() : pattern.substr(slash + 1);
  } else if (!pattern.starts_with("/")) {
    return unexpected(BrindleError::configuration(fmt::format("scope pattern '{}' is not an absolute path", pattern)));
  }
  auto glob = PathGlob::compile(base, tail);
  if (!glob) return unexpected(glob.error());
  out.push_back(std::move(*glob));
  return {};
}

Result<CompiledEntries> compile_entries(std::string_view kind, const std::vector<ScopeValue>& values,
                                        const BaseDirectories& dirs) {
  CompiledEntries entries;
  for (const auto& value : values) {
    const std::string* path = value.text_member("path");
    const std::string* url = value.text_member("url");
    // The kind decides which member counts: "http" passes over a path and "fs" over an address.
    // For "opener" a path wins when an entry has both.
    if (path != nullptr && kind != "http") {
      if (auto ok = compile_path_entry(*path, dirs, entries.paths); !ok) return unexpected(ok.error());
    } else if (url != nullptr && kind != "fs") {
      auto glob = TextGlob::compile(*url);
      if (!glob) return unexpected(glob.error());
      entries.urls.push_back(std::move(*glob));
    } else {
      // An entry without a usable member is an error; if it were skipped, a misspelt deny entry
      // would vanish unnoticed.
      return unexpected(BrindleError::configuration(fmt::format("a scope entry of '{}' has no {}", kind,
                                                                kind == "fs" ? "path" : "url")));
    }
  }
  return entries;
}

Result<CompiledScope> compile_scope(std::string_view kind, const ResolvedScope& scope, const BaseDirectories& dirs) {
  auto allow = compile_entries(kind, scope.allow, dirs);
  if (!allow) return unexpected(allow.error());
  auto deny = compile_entries(kind, scope.deny, dirs);
  if (!deny) return unexpected(deny.error());
  return CompiledScope{std::move(*allow), std::move(*deny)};
}

// False for an empty list, so a scope without allow entries allows nothing.
bool any_path_matches(const std::vector<PathGlob>& globs, const fs::path& path) {
  return std::any_of(globs.begin(), globs.end(), [&](const PathGlob& g) { return g.matches(path); });
}

// Serves labels as well as addresses. A record with neither window nor web-view patterns therefore
// fits no caller.
bool any_text_matches(const std::vector<TextGlob>& globs, std::string_view text) {
  return std::any_of(globs.begin(), globs.end(), [&](const TextGlob& g) { return g.matches(text); });
}

BrindleError refusal(std::string text) { return BrindleError::permission_denied(std::move(text)); }

// Pairs a variable's name, without its "$", with the member that holds its directory, so that
// grantable can both read and clear the member in one loop.
struct DirectoryVariable {
  std::string_view name;
  std::optional<fs::path> BaseDirectories::*dir;
};
constexpr DirectoryVariable kDirectoryVariables[] = {
    {"APPCONFIG", &BaseDirectories::app_config}, {"APPDATA", &BaseDirectories::app_data},
    {"APPLOCALDATA", &BaseDirectories::app_local_data}, {"APPCACHE", &BaseDirectories::app_cache},
    {"APPLOG", &BaseDirectories::app_log}, {"DOWNLOAD", &BaseDirectories::download},
};

// The directories that may be granted, judged by what they name: a link
// "~/Downloads -> ~" is the home, and "$HOME/.." an ancestor of it.
BaseDirectories grantable(const BaseDirectories& given) {
  // Works on a copy; a directory that is too wide is cleared there, and the caller's own set stays
  // as it was.
  BaseDirectories out = given;
  std::optional<fs::path> home;
  // The home is resolved like the directories it is compared with. It stays empty when it is not
  // given or does not resolve, and too_wide_to_grant then judges without it.
  if (given.home) {
    if (auto resolved = resolve_path(given.home->string())) home = *resolved;
  }
  for (const auto& variable : kDirectoryVariables) {
    auto& dir = out.*(variable.dir);
    if (!dir) continue;
    auto resolved = resolve_path(dir->string());
    // Left in place here: compile_path_entry resolves it again and adds no pattern if that fails
    // too.
    if (!resolved) continue;
    if (auto why = too_wide_to_grant(*resolved, home)) {
      log::warn(kTarget, "{}", base_directory_grants_nothing(variable.name, resolved->string(), *why));
      // Once cleared, the directory counts as unknown in compile_path_entry, so its entries add no
      // pattern and the rest of the configuration still loads.
      dir.reset();
    }
  }
  return out;
}

}  // namespace

std::string not_allowed_by_acl(std::string_view key) { return fmt::format("Command {} not allowed by ACL", key); }
std::string forbidden_path(std::string_view path) { return fmt::format("forbidden path: {}", path); }
std::string url_not_allowed(std::string_view url) { return fmt::format("url not allowed on the configured scope: {}", url); }
std::string not_allowed_to_open_url(std::string_view url) { return fmt::format("Not allowed to open url {}", url); }
std::string base_directory_grants_nothing(std::string_view variable, std::string_view resolved, std::string_view reason) {
  // The first "$" is literal text, so the variable is passed without it: "DOWNLOAD" is shown as
  // "$DOWNLOAD".
  return fmt::format("${} is {}, {}: its scope entries grant nothing", variable, resolved, reason);
}

// What create builds and check reads. The maps keyed by text use std::less<> so that a string_view
// finds its entry without a temporary string.
struct RuntimeAuthority::Compiled {
  std::map<std::string, std::vector<CompiledRecord>, std::less<>> allowed;
  std::map<std::string, std::vector<CompiledRecord>, std::less<>> denied;
  std::map<std::string, CompiledScope, std::less<>> global_scopes;
  // Scopes of single commands, compiled for their command's kind.
  std::map<std::uint64_t, CompiledScope> command_scopes;
  // Held by pointer because an RE2 can be neither copied nor assigned; create makes it once its
  // options are set.
  std::unique_ptr<RE2> shell_open;
};

// Stops at the first mistake and returns it, so there is no authority built from half a
// configuration.
Result<RuntimeAuthority> RuntimeAuthority::create(const ResolvedCapability& capability, const BaseDirectories& given) {
  // Has to come before any scope is compiled, since the patterns take their base directories from
  // this filtered set.
  const BaseDirectories directories = grantable(given);
  auto compiled = std::make_shared<Compiled>();
  for (const auto& [key, records] : capability.allowed_commands) {
    auto c = compile_records(records);
    if (!c) return unexpected(c.error());
    for (const auto& r : records) {
      // Several records may share a scope number; it is compiled once.
      if (!r.scope_id || compiled->command_scopes.contains(*r.scope_id)) continue;
      auto scope = capability.command_scopes.find(*r.scope_id);
      auto kind = scope_kind_of(scope_test_of(key));
      // check looks scopes up with at(), which throws for a missing number, so an undefined scope
      // has to be caught here. A command whose test reads no scope may not name one either.
      if (scope == capability.command_scopes.end() || kind.empty()) {
        return unexpected(BrindleError::configuration(
            fmt::format("command {} names scope {}, which is not defined for its kind", key, *r.scope_id)));
      }
      auto cs = compile_scope(kind, scope->second, directories);
      if (!cs) return unexpected(cs.error());
      compiled->command_scopes[*r.scope_id] = std::move(*cs);
    }
    compiled->allowed[key] = std::move(*c);
  }
  // check asks only whether a key is present here, so a denied command is refused for all windows
  // and pages, whatever its records say. The patterns are still compiled, and a bad one fails the
  // configuration.
  for (const auto& [key, records] : capability.denied_commands) {
    auto c = compile_records(records);
    if (!c) return unexpected(c.error());
    compiled->denied[key] = std::move(*c);
  }
  for (const auto& [kind, scope] : capability.global_scopes) {
    // These are the kinds that scope_kind_of can name; check would not read a scope under another
    // name, so it is reported instead of being ignored.
    if (kind != "fs" && kind != "opener" && kind != "http") {
      return unexpected(BrindleError::configuration(fmt::format("no kind '{}' has a scope", kind)));
    }
    auto c = compile_scope(kind, scope, directories);
    if (!c) return unexpected(c.error());
    compiled->global_scopes[kind] = std::move(*c);
  }
  RE2::Options options;
  // RE2 would otherwise write a bad pattern to its own log; the error is returned below instead.
  options.set_log_errors(false);
  compiled->shell_open = std::make_unique<RE2>(kShellOpenPattern, options);
  if (!compiled->shell_open->ok()) {
    return unexpected(
        BrindleError::configuration("the shell kind's open pattern does not compile: " + compiled->shell_open->error()));
  }
  return RuntimeAuthority(std::move(compiled));
}

// Tests run from the caller to the arguments, and the first failure refuses the whole call.
// `judged` may be null; otherwise it receives the resolved form of each path argument as it is
// reached, including one that is then refused. Addresses are not added to it.
Result<void> RuntimeAuthority::check(std::string_view key, std::string_view window_label, std::string_view webview_label,
                                     const Content& content, const std::vector<std::string>& arguments,
                                     std::vector<std::string>* judged) const {
  const auto denied = [key] { return unexpected(refusal(not_allowed_by_acl(key))); };
  if (!is_valid_label(window_label) || !is_valid_label(webview_label)) return denied();
  // The record test below treats whatever is not Local as Remote, so other kinds must be turned
  // away first.
  if (content.kind != ContentKind::Local && content.kind != ContentKind::Remote) return denied();
  if (content.kind == ContentKind::Remote && content.url.empty()) return denied();

  // 1. Denied keys.
  if (compiled_->denied.contains(key)) return denied();
  // 2. The records that count for this caller.
  auto allowed = compiled_->allowed.find(key);
  if (allowed == compiled_->allowed.end()) return denied();
  std::vector<const CompiledRecord*> counting;
  for (const auto& record : allowed->second) {
    // A local page can use local records alone; a remote page needs a remote record whose address
    // pattern matches its own address.
    bool context = content.kind == ContentKind::Local ? record.context == ExecutionContextKind::Local
                                                      : record.context == ExecutionContextKind::Remote &&
                                                            record.url && record.url->matches(content.url);
    if (!context) continue;
    // One matching label is enough, the web view's or its window's.
    if (any_text_matches(record.webviews, webview_label) || any_text_matches(record.windows, window_label)) {
      counting.push_back(&record);
    }
  }
  // 3. None: refused before the kind runs.
  if (counting.empty()) return denied();

  // 4. The kind's scope: the global one and those of the counting records.
  const ScopeTest test = scope_test_of(key);
  if (test == ScopeTest::None) return {};
  if (test == ScopeTest::ShellOpen) {
    // Without this an empty list would pass, as the loop below would have nothing to refuse.
    if (arguments.empty()) return unexpected(refusal(not_allowed_to_open_url("")));
    for (const auto& argument : arguments) {
      if (!RE2::PartialMatch(argument, *compiled_->shell_open) || opener_refuses(argument)) {
        return unexpected(refusal(not_allowed_to_open_url(argument)));
      }
    }
    return {};
  }
  // When no scope is found the list stays empty, `in_allow` stays false and an argument is
  // refused.
  std::vector<const CompiledScope*> scopes;
  if (auto global = compiled_->global_scopes.find(scope_kind_of(test)); global != compiled_->global_scopes.end()) {
    scopes.push_back(&global->second);
  }
  for (const auto* record : counting) {
    if (record->scope_id) scopes.push_back(&compiled_->command_scopes.at(*record->scope_id));
  }

  const bool takes_urls = test == ScopeTest::OpenerUrl || test == ScopeTest::HttpUrl || test == ScopeTest::HttpResource;
  // Commands on an open resource may come without a path or address and then pass on their records
  // alone; one that is given is tested like the others.
  const bool required = test != ScopeTest::FileSystemResource && test != ScopeTest::HttpResource;
  auto refuse = [test](std::string_view argument) {
    if (test == ScopeTest::OpenerUrl) return unexpected(refusal(not_allowed_to_open_url(argument)));
    if (test == ScopeTest::HttpUrl || test == ScopeTest::HttpResource) return unexpected(refusal(url_not_allowed(argument)));
    return unexpected(refusal(forbidden_path(argument)));
  };
  if (required && arguments.empty()) return refuse("");
  for (const auto& argument : arguments) {
    bool in_deny = false;
    bool in_allow = false;
    if (takes_urls) {
      for (const auto* scope : scopes) {
        in_deny = in_deny || any_text_matches(scope->deny.urls, argument);
        in_allow = in_allow || any_text_matches(scope->allow.urls, argument);
      }
      // Overrides a matching allow entry, so a broad pattern cannot let such an address through.
      if (test == ScopeTest::OpenerUrl && opener_refuses(argument)) in_allow = false;
    } else {
      // Judged by what the path names, not how it is spelled.
      auto path = resolve_path(argument);
      // A path that cannot be resolved cannot be compared with the patterns, so it is refused.
      if (!path) return refuse(argument);
      if (judged != nullptr) judged->push_back(path->string());
      for (const auto* scope : scopes) {
        in_deny = in_deny || any_path_matches(scope->deny.paths, *path);
        in_allow = in_allow || any_path_matches(scope->allow.paths, *path);
      }
    }
    // Deny wins across scopes: a path allowed by the global scope and denied by one record's scope
    // is refused. An argument that matches neither list is refused too.
    if (in_deny || !in_allow) return refuse(argument);
  }
  return {};
}

// Lists, in key order, the commands that some local record allows and no denial covers. Labels and
// scopes are not considered, so check may still refuse a listed command for a certain window or
// argument.
std::vector<std::string> RuntimeAuthority::granted_keys() const {
  std::vector<std::string> keys;
  for (const auto& [key, records] : compiled_->allowed) {
    bool local = std::any_of(records.begin(), records.end(),
                             [](const CompiledRecord& r) { return r.context == ExecutionContextKind::Local; });
    if (local && !compiled_->denied.contains(key)) keys.push_back(key);
  }
  return keys;
}

}  // namespace brindle::desktop::config
