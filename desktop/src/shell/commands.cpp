#include "shell/commands.hpp"

#include <fmt/format.h>

namespace brindle::desktop::shell {
namespace {

struct ScopedKind {
  std::string_view key_prefix;
  std::string_view member;
};

// Kinds whose calls the authority tests against a scope.
constexpr ScopedKind kScopedKinds[] = {
    {"plugin:fs|", "path"},
    {"plugin:opener|open_url", "url"},
    {"plugin:opener|reveal_item_in_dir", "path"},
    {"plugin:http|fetch", "url"},
    {"plugin:shell|open", "path"},
};

}  // namespace

std::optional<std::string> text_member(const utils::Value& object, std::string_view name) {
  if (object.kind != utils::ValueKind::Object) return std::nullopt;
  for (const auto& member : object.members) {
    if (member.key.text == name) {
      if (member.value.kind != utils::ValueKind::String) return std::nullopt;
      return member.value.text;
    }
  }
  return std::nullopt;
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

std::optional<std::string> scope_argument(std::string_view key, const utils::Value& args) {
  for (const auto& kind : kScopedKinds) {
    if (key.starts_with(kind.key_prefix)) return text_member(args, kind.member);
  }
  return std::nullopt;
}

runtime::Task<CommandAnswer> CommandDispatcher::dispatch(std::shared_ptr<const CommandDispatcher> self,
                                                         std::string key, utils::Value args,
                                                         CommandOrigin origin) {

  if (origin.content == Content::Local) {
    // Exact names only: another case or a trailing blank is another name.
    if (auto app = self->app_commands_.find(key); app != self->app_commands_.end()) {
      auto run = app->second(CommandCall{key, std::move(args), self->app_.lock()});
      co_return co_await std::move(run);
    }
    if (!key.starts_with(kPluginKeyPrefix)) co_return error::unexpected(fmt::format(kCommandNotFound, key));
  }
  if (auto refused = self->authority_->refusal(key, origin, scope_argument(key, args))) {
    co_return error::unexpected(std::move(*refused));
  }
  auto handler = self->plugin_commands_.find(key);
  if (handler == self->plugin_commands_.end()) co_return error::unexpected(fmt::format(kNoHandlerYet, key));
  auto run = handler->second(CommandCall{key, std::move(args), self->app_.lock()});
  co_return co_await std::move(run);
}

}  // namespace brindle::desktop::shell
