#pragma once
// The engine under its HTTP API until SIGINT or SIGTERM: what the engine
// daemon runs, and the test harness's `api serve` with it.
#include <chrono>
#include <optional>
#include <string>

#include "api/server.hpp"
#include "orchestrator/config.hpp"
#include "runtime/asio.hpp"

namespace brindle::daemon {

using api::kApiServerErrorPrefix;
// "Waiting for 127.0.0.1:7333: Address already in use (os error 98)": the
// bind's error names the address that is taken (IPv4 or IPv6).
inline constexpr std::string_view kWaitingForAddress = "Waiting for {}";
// Between two binds of a taken address.
inline constexpr auto kBindRetryInterval = std::chrono::seconds(1);

struct ServeOptions {
  orchestrator::OrchestratorConfig engine;
  // Absent: the engine runs without its API.
  std::optional<api::ApiServerConfig> api;
  // The API's address may be taken for a while (the desktop application's
  // own API): bind again every kBindRetryInterval rather than fail. Only for
  // a daemon that its service manager started, which would otherwise be
  // restarted into the same failure.
  bool wait_for_address = false;
};

// Raises the soft limit of open files to the hard one, binds the API's
// listener (waiting for its address when asked to), only then builds the
// engine, so a daemon without its port leaves its data directory as it was
// and holds no database open; then starts the engine, prints "listening
// ADDRESS", serves until SIGINT or SIGTERM, shuts the server down and stops
// the engine. A signal while it waits for the address ends it with 0.
// Returns the exit code; failures are written to stderr.
runtime::Task<int> serve_until_signal(ServeOptions options);

}  // namespace brindle::daemon
