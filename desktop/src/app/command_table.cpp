/*
 * Builds the table that maps each command name to a handler wrapping a service installer
 * coroutine. A call runs through its handler, which marks one span at once and then hands the
 * body's task to a second span that travels with it.
 */
#include "app/command_table.hpp"

#include <initializer_list>
#include <source_location>
#include <string>
#include <utility>

#include "service_installer/app/commands.hpp"
#include "shell/span.hpp"

namespace brindle::desktop::app {
namespace {

using Body = runtime::Task<shell::CommandAnswer> (*)(shell::CommandCall);

// A name and a plain function pointer, cheap to copy into the handler, which outlives the
// initializer list it came from.
struct Command {
  std::string_view name;
  Body body;
};

shell::CommandHandler handler_of(Command command, std::source_location where) {
  // Only the line number is kept from `where`; the column is recorded as 0.
  return [command, line = where.line()](shell::CommandCall call) {
    // The dispatch: recorded here, before the body's task exists.
    shell::Span(log::Level::Debug, std::string(kSpanTarget), std::string(kHandlerSpan),
                {log::field("cmd", call.key), log::field("kind", "async"), log::field("loc.line", line),
                 log::field("loc.col", 0), log::field("is_internal", false)})
        .mark();
    // `call` is moved into the body below, so the dispatch span has to read call.key before this
    // point.
    shell::Span run(log::Level::Debug, std::string(kSpanTarget), std::string(kRunSpan));
    // The body reads its call (never its arguments) when its task first runs.
    return shell::in_span(std::move(run), command.body(std::move(call)));
  };
}

// `where`: the table's place, which both spans name.
shell::CommandTable table_at(std::source_location where, std::initializer_list<Command> commands) {
  shell::CommandTable table;
  for (const auto& command : commands) table.emplace(std::string(command.name), handler_of(command, where));
  return table;
}

}  // namespace

shell::CommandTable command_table() {
  namespace commands = service_installer::commands;
  // current() is evaluated here, so all the handlers record this one line as loc.line, whichever
  // command was called.
  return table_at(std::source_location::current(), {
                                                        {"setup_daemon_service", commands::setup_daemon_service},
                                                        {"check_service_status", commands::check_service_status},
                                                        {"cleanup_daemon_service", commands::cleanup_daemon_service},
                                                        {"stop_daemon_service_cmd", commands::stop_daemon_service_cmd},
                                                        {"start_daemon_service_cmd", commands::start_daemon_service_cmd},
                                                    });
}

}  // namespace brindle::desktop::app
