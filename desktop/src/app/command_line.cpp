/*
 * Decides whether the arguments call for a printed answer instead of a run. CLI11 signals help and
 * version by throwing, so the result comes out of the catch clauses; an empty optional means the
 * application should start.
 */
#include "app/command_line.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "config/configuration.hpp"

namespace brindle::desktop::app {

namespace {

constexpr std::string_view kProgram = "brindle-desktop";
constexpr std::string_view kDescription =
    "brindle-desktop: the Brindle desktop application. It runs and supervises the local services that a JSON "
    "or YAML manifest declares, shows them in a window with a tray icon, and serves their HTTP API on "
    "127.0.0.1:7333 (or uses the engine daemon already serving there).";

}  // namespace

std::optional<CommandLineExit> answer_command_line(const std::vector<std::string>& args) {
  CLI::App app{std::string(kDescription), std::string(kProgram)};
  app.allow_extras();
  app.set_version_flag("--version", fmt::format("{} {}", kProgram, config::application_config().version),
                       "print the version and exit");
  // CLI11 takes the arguments last to first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  // The order of the clauses matters: CallForHelp and CallForVersion both derive from ParseError,
  // so catching ParseError first would swallow them and start the application.
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return CommandLineExit{0, app.help()};
  } catch (const CLI::CallForVersion& e) {
    // The exception's text is the version line set above, without a line feed.
    return CommandLineExit{0, std::string(e.what()) + "\n"};
  } catch (const CLI::ParseError&) {
    // Nothing is refused here: the arguments stay the run's.
  }
  return std::nullopt;
}

}  // namespace brindle::desktop::app
