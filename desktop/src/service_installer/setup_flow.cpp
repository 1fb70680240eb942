/*
 * Brings the daemon's service to a healthy state, doing as little as the present state allows. A
 * healthy service is left alone, an installed but silent one is started, and if that does not
 * help, or nothing is installed, the program is located, installed, started and waited for.
 * Progress goes to the site's event sink; the ready event is sent only on the paths that end in
 * success.
 */
#include "service_installer/setup_flow.hpp"

#include <system_error>

#include "utils/text/text.hpp"

namespace brindle::desktop::service_installer {
namespace fs = std::filesystem;

// The order matters: find_daemon_program takes the first that exists.
std::vector<fs::path> daemon_program_candidates(const fs::path& resource_dir) {
  return {resource_dir / ".." / ".." / "binaries" / "brindle-x86_64-unknown-linux-gnu", resource_dir / "brindle"};
}

TextResult<fs::path> find_daemon_program(const fs::path& resource_dir) {
  const auto candidates = daemon_program_candidates(resource_dir);
  std::string missing(kBinaryNotFound);
  for (const auto& candidate : candidates) {
    // Follows links, so a dangling link counts as missing. Only existence is tested here, not the
    // kind of file or its permissions.
    std::error_code ec;
    (void)fs::status(candidate, ec);
    if (!ec) return candidate;
    missing += "\n  " + utils::utf8_lossy(candidate.native());
  }
  return error::unexpected(std::move(missing));
}

runtime::Task<OperationResult> setup_daemon_service_internal(SetupSite site) {
  // An empty sink is replaced by one that does nothing, so the sends below need no test.
  if (!site.events) site.events = [](std::string_view, std::string_view) {};
  const auto& send = site.events;
  send(kCheckingEvent, kCheckingMessage);

  // A failed check counts as "not installed": the flow installs.
  auto installed = co_await is_service_installed(site.detect);
  if (installed && *installed) {
    const bool healthy = co_await is_daemon_healthy();
    if (healthy) {
      send(kReadyEvent, kAlreadyRunningMessage);
      co_return OperationResult{};
    }
    // If the start or the wait fails, the error text is dropped and the flow goes on to install.
    auto started = co_await start_daemon_service(site.detect);
    if (started) {
      auto answered = co_await wait_for_daemon_healthy();
      if (answered) {
        send(kReadyEvent, kStartedMessage);
        co_return OperationResult{};
      }
    }
    // Installed over the service as it is: not stopped, not removed first.
    send(kInstallingEvent, kReinstallingMessage);
  }
  send(kInstallingEvent, kInstallingMessage);

  // Asked for only when an install is needed, so a daemon already running does not depend on it.
  auto resource_dir = site.resource_dir();
  if (!resource_dir) co_return error::unexpected(std::string(kResourceDirFailed) + resource_dir.error());
  auto program = find_daemon_program(*resource_dir);
  if (!program) co_return error::unexpected(std::move(program).error());

  // The definition must exist before the start, and the start must succeed before waiting makes
  // sense. The first failure is returned unchanged.
  auto done = co_await install_daemon_service(std::move(*program), site.detect);
  if (!done) co_return done;
  done = co_await start_daemon_service(site.detect);
  if (!done) co_return done;
  done = co_await wait_for_daemon_healthy();
  if (!done) co_return done;
  send(kReadyEvent, kReadyMessage);
  co_return OperationResult{};
}

}  // namespace brindle::desktop::service_installer
