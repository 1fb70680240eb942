#pragma once
// The runtime authority: decides every command invocation that reaches the
// window shell from a page, before any plug-in code runs.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/capability.hpp"
#include "config/directories.hpp"
#include "error/error.hpp"

namespace brindle::desktop::config {

enum class ContentKind { Local, Remote };

// What is calling: the application's own pages (local) or a page from
// another address (remote).
struct Content {
  ContentKind kind = ContentKind::Local;
  std::string url;  // remote only

  static Content local() { return {ContentKind::Local, {}}; }
  static Content remote(std::string url) { return {ContentKind::Remote, std::move(url)}; }
};

// The texts a refused invocation answers with.
std::string not_allowed_by_acl(std::string_view key);          // "Command <key> not allowed by ACL"
std::string forbidden_path(std::string_view path);             // "forbidden path: <path>"
std::string url_not_allowed(std::string_view url);             // "url not allowed on the configured scope: <url>"
std::string not_allowed_to_open_url(std::string_view url);     // "Not allowed to open url <url>"
// The log line of a base directory left out of the scopes:
// "$DOWNLOAD is <resolved path>, <reason>: its scope entries grant nothing".
std::string base_directory_grants_nothing(std::string_view variable, std::string_view resolved, std::string_view reason);

class RuntimeAuthority {
 public:
  // Compiles the capability's label and address patterns and its scopes
  // against these directories. Fails for a pattern that does not parse or a
  // scope entry without its member; a directory that is not resolved, and
  // one that resolves to the root, the home or an ancestor of the home
  // (logged), leaves out the entries that name it.
  static Result<RuntimeAuthority> create(const ResolvedCapability& capability, const BaseDirectories& directories);

  // One invocation: a denied key is refused; then a record of the key must
  // match the content and the web view's or its window's label; then the
  // kind's scope tests `arguments`: the paths (file system, and against its
  // scope opener's reveal_item_in_dir and image's from_path) or addresses (opener's open_url, HTTP fetch, shell
  // open) that the command would use, as the kind has resolved them
  // (absolute paths). A command that takes a path or address and is given
  // none is refused. A refusal is PermissionDenied whose message() is the
  // text for the page; an unknown key, an invalid label and an unknown
  // content kind are refused, never passed.
  // `judged`, when given, receives each path as it was judged (resolved,
  // free of links), in the order of `arguments`: the paths the command
  // must open, so that another process's link swapped in meanwhile is not
  // followed.
  Result<void> check(std::string_view key, std::string_view window_label, std::string_view webview_label,
                     const Content& content, const std::vector<std::string>& arguments,
                     std::vector<std::string>* judged = nullptr) const;

  // The keys the page may invoke from local content (in key order).
  std::vector<std::string> granted_keys() const;

 private:
  struct Compiled;
  explicit RuntimeAuthority(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace brindle::desktop::config
