// brindled: the engine and its HTTP API as a program of its own, run by the
// user's service manager as `brindled run --api-enabled --api-port 7333`.
// Started by the manager it waits for a taken API address; started by hand
// it fails on one.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "options.hpp"
#include "runtime/runtime.hpp"
#include "serve.hpp"
#include "utils/log/log.hpp"
#include "utils/os/memory.hpp"

int main(int argc, char** argv) {
  using namespace brindle;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string program = std::filesystem::path(argv[0]).filename().string();
  auto parsed = daemon::parse_daemon_args(args, program.empty() ? daemon::kDaemonName : program);
  if (auto* exit = std::get_if<daemon::DaemonExit>(&parsed)) {
    std::fputs(exit->text.c_str(), exit->code == 0 ? stdout : stderr);
    return exit->code;
  }
  const auto& options = std::get<daemon::DaemonOptions>(parsed);

  daemon::ServeOptions serve;
  serve.engine = orchestrator::OrchestratorConfig::defaults();
  if (options.data_dir) serve.engine.data_dir = *options.data_dir;
  if (options.cache_dir) serve.engine.cache_dir = *options.cache_dir;
  if (options.reconcile_interval) serve.engine.reconcile_interval = *options.reconcile_interval;
  if (options.api_enabled) {
    auto api = api::ApiServerConfig::defaults();
    api.bind_address.port = options.api_port;
    api.development_origin = options.allow_development_origin;
    serve.api = api;
  }
  serve.wait_for_address = daemon::started_by_service_manager(std::getenv(daemon::kExecPidVariable), ::getpid());

  log::enable_console(log::Level::Info);
  utils::os::bound_allocator_arenas();
  runtime::Runtime rt;
  auto outcome = rt.block_on(daemon::serve_until_signal(std::move(serve)));
  std::fflush(stdout);
  std::fflush(stderr);
  if (!outcome) {
    fmt::print(stderr, "the engine task did not finish: {}\n", outcome.error().to_string());
    std::_Exit(1);
  }
  // Leave without running the runtime's destructor: every task that matters
  // has ended, and detached log pumps must not hold the exit.
  std::_Exit(*outcome);
}
