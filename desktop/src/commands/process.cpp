/*
 * Ends or restarts the application at the page's request. Success sends no answer, since the
 * process is gone or replaced by then; an answer from here is therefore an error.
 */
#include "commands/process.hpp"

#include "shell/command_args.hpp"
#include "shell/exit.hpp"
#include "updater/check_for_updates.hpp"

namespace brindle::desktop::shell {
namespace {

runtime::Task<shell::CommandAnswer> exit_application(shell::CommandCall call) {
  shell::CommandArgs args(call);
  auto code = args.optional_unsigned("code");
  if (!code) co_return error::unexpected(std::move(code.error()));
  // No code means 0. The system keeps just the low eight bits of an exit status, so 256 would
  // reach the parent as 0, a success.
  if (code->value_or(0) > 255) co_return error::unexpected(args.invalid("code", kExpectedExitCode));
  // Standard output and error are flushed first: a pipe reader gets all.
  shell::exit_process(static_cast<int>(code->value_or(0)));
}

runtime::Task<shell::CommandAnswer> restart(shell::CommandCall, RestartApplication restart_application) {
  // Getting past this call already means failure, so the text needs no test.
  const std::string failure = restart_application();
  co_return error::unexpected(updater::restart_failed_line(failure));
}

}  // namespace

shell::CommandTable process_commands(RestartApplication restart_application) {
  shell::CommandTable table;
  table["plugin:process|exit"] = exit_application;
  table["plugin:process|restart"] = [restart_application](shell::CommandCall call) {
    return restart(std::move(call), restart_application);
  };
  return table;
}

}  // namespace brindle::desktop::shell
