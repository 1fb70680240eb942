#include "commands/opener.hpp"

#include <fmt/format.h>

#include "config/authority.hpp"
#include "runtime/runtime.hpp"
#include "shell/command_args.hpp"
#include "shell/resources.hpp"
#include "utils/os/spawn.hpp"

namespace brindle::desktop::shell {
namespace {

runtime::Task<void> reap_opener(pid_t pid) {
  auto wait = [pid] { return utils::os::reap(pid); };
  co_await runtime::run_blocking(wait);
}

runtime::Task<CommandAnswer> open_argument(CommandCall call, std::string_view member) {
  auto address = text_member(call.args, member);
  if (!address) co_return error::unexpected(fmt::format("missing argument {} of {}", member, call.key));
  auto opened = co_await open_with_system(std::move(*address));
  if (!opened) co_return error::unexpected(std::move(opened.error()));
  co_return std::string("null");
}

}  // namespace

runtime::Task<ShellResult<void>> open_with_system(std::string address) {
  utils::os::SpawnOptions options;
  options.program = std::string(kOpenerProgram);
  options.args = {address};
  // Its complaints go where the user can see them; its chatter does not.
  options.stdout_to = utils::os::Output::null();
  options.stderr_to = utils::os::Output::inherit();
  auto spawn = [options] { return utils::os::spawn(options); };
  auto child = co_await runtime::run_blocking(spawn);
  if (!child) co_return error::unexpected(fmt::format("failed to run {}: {}", kOpenerProgram, child.error().to_string()));
  auto executor = co_await runtime::asio::this_coro::executor;
  runtime::spawn(executor, reap_opener(child->pid));
  co_return ShellResult<void>{};
}

CommandTable opener_commands() {
  CommandTable table;
  table["plugin:opener|open_url"] = [](CommandCall call) { return open_argument(std::move(call), "url"); };
  return table;
}

CommandTable shell_commands() {
  CommandTable table;
  table["plugin:shell|open"] = [](CommandCall call) { return open_argument(std::move(call), "path"); };
  return table;
}

CommandTable http_commands() {
  CommandTable table;
  // The authority refuses every fetch already (the kind has no scope);
  // this answer keeps it so should a scope ever be added by mistake.
  table["plugin:http|fetch"] = [](CommandCall call) -> runtime::Task<CommandAnswer> {
    co_return error::unexpected(config::url_not_allowed(text_member(call.args, "url").value_or("")));
  };
  // No fetch ever starts, so no request has an id these could name.
  for (std::string_view command : {"fetch_send", "fetch_read_body", "fetch_cancel"}) {
    table[fmt::format("plugin:http|{}", command)] = [](CommandCall call) -> runtime::Task<CommandAnswer> {
      auto rid = CommandArgs(call).rid();
      if (!rid) co_return error::unexpected(std::move(rid.error()));
      co_return error::unexpected(invalid_resource(*rid));
    };
  }
  return table;
}

}  // namespace brindle::desktop::shell
