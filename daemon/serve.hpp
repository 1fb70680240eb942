#pragma once
// The engine under its HTTP API until SIGINT or SIGTERM: what the engine
// daemon runs, and the test harness's `api serve` with it.
#include <optional>
#include <string>

#include "api/server.hpp"
#include "orchestrator/config.hpp"
#include "runtime/asio.hpp"

namespace brindle::daemon {

inline constexpr std::string_view kApiServerErrorPrefix = "API server error: ";

struct ServeOptions {
  orchestrator::OrchestratorConfig engine;
  // Absent: the engine runs without its API.
  std::optional<api::ApiServerConfig> api;
};

// Raises the soft limit of open files to the hard one, builds the engine,
// binds the API's listener, then starts the engine (so an engine whose API
// cannot listen never starts a service), prints "listening ADDRESS", serves
// until SIGINT or SIGTERM, shuts the server down and stops the engine.
// Returns the exit code; failures are written to stderr.
runtime::Task<int> serve_until_signal(ServeOptions options);

}  // namespace brindle::daemon
