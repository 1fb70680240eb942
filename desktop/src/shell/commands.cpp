#include "shell/commands.hpp"

#include <fmt/format.h>

#include "shell/command_args.hpp"
#include "shell/command_counters.hpp"

namespace brindle::desktop::shell {
namespace {

struct ScopedKind {
  std::string_view key_prefix;
  std::string_view member;
};

// Commands that name their paths otherwise, before their kind's line.
constexpr ScopedKind kScopedCommands[] = {
    {"plugin:fs|rename", "oldPath"},   {"plugin:fs|rename", "newPath"},    {"plugin:fs|copy_file", "fromPath"},
    {"plugin:fs|copy_file", "toPath"}, {"plugin:fs|watch", "paths"},
};

// Kinds whose calls the authority tests against a scope.
constexpr ScopedKind kScopedKinds[] = {
    {"plugin:fs|", "path"},
    {"plugin:opener|open_url", "url"},
    {"plugin:opener|reveal_item_in_dir", "path"},
    {"plugin:http|fetch", "url"},
    {"plugin:shell|open", "path"},
    {"plugin:image|from_path", "path"},
    {"plugin:tray|set_temp_dir_path", "path"},
};

// The file-system commands that name paths: their path members.
struct PathMembers {
  std::string_view command;
  std::vector<std::string_view> members;
};

const std::vector<PathMembers>& fs_path_members() {
  static const std::vector<PathMembers> table = [] {
    std::vector<PathMembers> t;
    for (std::string_view command : {"exists", "stat", "lstat", "open", "create", "truncate", "read_dir", "read_file",
                                     "read_text_file", "read_text_file_lines", "write_file", "write_text_file",
                                     "mkdir", "remove"}) {
      t.push_back({command, {"path"}});
    }
    t.push_back({"rename", {"oldPath", "newPath"}});
    t.push_back({"copy_file", {"fromPath", "toPath"}});
    t.push_back({"watch", {"paths"}});
    return t;
  }();
  return table;
}

// Other kinds' commands that take one path the file-system scope judges.
constexpr std::string_view kOtherPathCommands[] = {"plugin:opener|reveal_item_in_dir", "plugin:image|from_path"};

// A call whose path member is missing or mistyped gives the scope nothing
// to test: the kind's own answer names the member.
std::optional<std::string> invalid_path_member(std::string_view key, const utils::Value& args) {
  for (auto other : kOtherPathCommands) {
    if (key != other) continue;
    if (auto path = CommandArgs(key, args).text("path"); !path) return path.error();
  }
  constexpr std::string_view kFsPrefix = "plugin:fs|";
  if (!key.starts_with(kFsPrefix)) return std::nullopt;
  const auto command = key.substr(kFsPrefix.size());
  for (const auto& entry : fs_path_members()) {
    if (entry.command != command) continue;
    CommandArgs reader(key, args);
    for (auto member : entry.members) {
      if (member == "paths") {
        if (auto paths = reader.texts(member); !paths) return paths.error();
      } else if (auto path = reader.text(member); !path) {
        return path.error();
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> text_member(const utils::Value& object, std::string_view name) {
  const utils::Value* value = member_value(object, name);
  if (value == nullptr || value->kind != utils::ValueKind::String) return std::nullopt;
  return value->text;
}

utils::Value object_with_text(std::string_view name, std::string_view text) {
  utils::Value object;
  object.kind = utils::ValueKind::Object;
  utils::Member member;
  member.key.kind = utils::ValueKind::String;
  member.key.text = std::string(name);
  member.value.kind = utils::ValueKind::String;
  member.value.text = std::string(text);
  object.members.push_back(std::move(member));
  return object;
}

std::vector<std::string> scope_arguments(std::string_view key, const utils::Value& args) {
  std::vector<std::string> found;
  bool named = false;
  for (const auto& command : kScopedCommands) {
    if (key != command.key_prefix) continue;
    named = true;
    const utils::Value* value = member_value(args, command.member);
    if (value == nullptr) continue;
    if (value->kind == utils::ValueKind::String) found.push_back(value->text);
    // A list of paths: each one, so that one outside the scope refuses all.
    if (value->kind != utils::ValueKind::Array) continue;
    for (const auto& item : value->items) {
      if (item.kind == utils::ValueKind::String) found.push_back(item.text);
    }
  }
  if (named) return found;
  for (const auto& kind : kScopedKinds) {
    if (!key.starts_with(kind.key_prefix)) continue;
    if (auto text = text_member(args, kind.member)) found.push_back(std::move(*text));
    break;
  }
  return found;
}

runtime::Task<CommandAnswer> CommandDispatcher::dispatch(std::shared_ptr<const CommandDispatcher> self,
                                                         std::string key, utils::Value args,
                                                         CommandOrigin origin) {
  // One value per name, so that the authority and the handler cannot read
  // different copies of a repeated one.
  if (auto repeated = repeated_member(args)) {
    count_command_call(key, true);
    co_return error::unexpected(CommandArgs(key, args).invalid(*repeated, kRepeatedMember));
  }
  if (origin.content == Content::Local) {
    // Exact names only: another case or a trailing blank is another name.
    if (auto app = self->app_commands_.find(key); app != self->app_commands_.end()) {
      count_command_call(key, false);
      auto run = app->second(CommandCall{key, std::move(args), std::move(origin), self->app_.lock(), {}});
      co_return co_await std::move(run);
    }
    if (!key.starts_with(kPluginKeyPrefix)) co_return error::unexpected(fmt::format(kCommandNotFound, key));
  }
  std::vector<std::string> judged;
  auto refused = self->authority_->refusal(key, origin, scope_arguments(key, args), &judged);
  count_command_call(key, refused.has_value());
  if (refused) {
    // Granted, but refused by the scope for want of a path: the member's
    // own text. Nothing runs either way.
    if (*refused != self->authority_->refusal_of_unserved(key)) {
      if (auto invalid = invalid_path_member(key, args)) co_return error::unexpected(std::move(*invalid));
    }
    co_return error::unexpected(std::move(*refused));
  }
  auto handler = self->plugin_commands_.find(key);
  if (handler == self->plugin_commands_.end()) co_return error::unexpected(fmt::format(kCommandNotFound, key));
  auto run = handler->second(CommandCall{key, std::move(args), std::move(origin), self->app_.lock(), std::move(judged)});
  co_return co_await std::move(run);
}

std::string CommandDispatcher::refusal_for_foreign(std::string_view key) const {
  count_command_call(key, true);
  return authority_->refusal_of_unserved(key);
}

}  // namespace brindle::desktop::shell
