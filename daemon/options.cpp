/*
 * Turns the daemon's command line into either options to run with or a text and exit code to leave
 * with. Parsing itself prints nothing and does not exit; the caller does both from the DaemonExit.
 * A separate check tells whether the service manager started this very process, from a pid passed
 * in as text.
 */
#include "options.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "app_version.hpp"

namespace brindle::daemon {

std::string version_line(std::string_view program) { return fmt::format("{} {}", program, kAppVersion); }

std::variant<DaemonOptions, DaemonExit> parse_daemon_args(const std::vector<std::string>& args,
                                                          std::string_view program) {
  // CLI11 writes into these fields through references while parsing, so an option not given keeps
  // its default.
  DaemonOptions options;
  CLI::App app{fmt::format("{}: the Brindle engine daemon, which runs and supervises the local services of a "
                           "manifest and serves their HTTP API on 127.0.0.1",
                           program),
               std::string(program)};
  // A call without `run` is therefore a parse error and ends in the usage text.
  app.require_subcommand(1);
  app.set_version_flag("--version", version_line(program), "print the version and exit");
  auto* run = app.add_subcommand("run", "run the engine until SIGINT or SIGTERM");
  run->add_flag("--api-enabled", options.api_enabled, "serve the HTTP API on 127.0.0.1");
  run->add_option("--api-port", options.api_port, "the API's port (0: any free port, printed)");
  run->add_flag("--allow-development-origin", options.allow_development_origin,
                "also admit the web UI's development server (http://localhost:4000): for UI developers only");
  run->add_option("--data-dir", options.data_dir, "the data directory (default: the per-user one)");
  run->add_option("--cache-dir", options.cache_dir, "the cache directory (default: the per-user one)");
  run->add_option("--reconcile-interval", options.reconcile_interval, "time between two reconciliations (\"5s\")");

  // CLI11 takes the arguments last to first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  // Help and version requests arrive as exceptions derived from ParseError, so their handlers must
  // stand before the general one, or they would exit with the usage code.
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // Every subcommand's options: the manual page is made from this text.
    return DaemonExit{0, app.help("", CLI::AppFormatMode::All)};
  } catch (const CLI::CallForVersion& e) {
    return DaemonExit{0, std::string(e.what()) + "\n"};
  } catch (const CLI::ParseError& e) {
    return DaemonExit{kUsageExitCode, std::string(e.what()) + "\n" + app.help()};
  }
  return options;
}

// Environment variables pass on to child processes, so a value being present proves little; it
// must name this process. With self 4711, "4711" gives true, while "4710", "4711x" and "" give
// false.
bool started_by_service_manager(const char* exec_pid, pid_t self) {
  if (exec_pid == nullptr) return false;
  const char* end = exec_pid + std::strlen(exec_pid);
  pid_t named = 0;
  const auto [stop, ec] = std::from_chars(exec_pid, end, named);
  return ec == std::errc() && stop == end && stop != exec_pid && named == self;
}

}  // namespace brindle::daemon
