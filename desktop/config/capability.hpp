#pragma once
// The web-view capability in its resolved form: which commands of the window
// shell's plug-in kinds the page may invoke, from which windows and content,
// and the allow lists that limit the file-system and opener kinds. The
// runtime authority is made from it; nothing changes it while the
// application runs.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brindle::desktop::config {

enum class ExecutionContextKind { Local, Remote };

struct ExecutionContext {
  ExecutionContextKind kind = ExecutionContextKind::Local;
  // Remote only: a glob over the calling page's address.
  std::string url_pattern;

  static ExecutionContext local() { return {}; }
  static ExecutionContext remote(std::string url_pattern) {
    ExecutionContext c;
    c.kind = ExecutionContextKind::Remote;
    c.url_pattern = std::move(url_pattern);
    return c;
  }
};

struct ResolvedCommand {
  ExecutionContext context;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  // Into the command scopes.
  std::optional<std::uint64_t> scope_id;
};

// A structured scope value: null, boolean, number, text, list or map (its
// members in order).
struct ScopeValue {
  using List = std::vector<ScopeValue>;
  using Map = std::vector<std::pair<std::string, ScopeValue>>;
  std::variant<std::monostate, bool, double, std::string, List, Map> value;

  // The text member of that name of a map; none for anything else.
  const std::string* text_member(std::string_view name) const;
};

struct ResolvedScope {
  std::vector<ScopeValue> allow;
  std::vector<ScopeValue> deny;
};

using CommandMap = std::map<std::string, std::vector<ResolvedCommand>, std::less<>>;

struct ResolvedCapability {
  // By command key ("plugin:fs|read_file"), ordered by key text.
  CommandMap allowed_commands;
  CommandMap denied_commands;
  std::map<std::uint64_t, ResolvedScope> command_scopes;
  // By kind name ("fs", "opener").
  std::map<std::string, ResolvedScope, std::less<>> global_scopes;
  // Whether the application declares permissions for its own commands.
  bool application_permissions_declared = false;
};

// "plugin:" + kind + "|" + command.
std::string command_key(std::string_view kind, std::string_view command);

// This application's capability: 130 commands, local content of every
// window, the "fs" and "opener" allow lists.
const ResolvedCapability& resolved_capability();

}  // namespace brindle::desktop::config
