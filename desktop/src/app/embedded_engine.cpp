/*
 * Runs the orchestrator's creation, start and stop as coroutines that hand failures back as Result
 * values, while test hooks can replace the first two with an injected failure.
 */
#include "app/embedded_engine.hpp"

#include <string>

#include "orchestrator/orchestrator.hpp"
#include "shell/test_hooks.hpp"

namespace brindle::desktop::app {
namespace {

bool injected(std::string_view failure) {
  auto* hooks = shell::test_hooks();
  return hooks != nullptr && hooks->injected(failure);
}

}  // namespace

runtime::Task<Result<EngineHandle>> create_engine(orchestrator::OrchestratorConfig config) {
  if (injected(kInjectEngineCreate)) {
    co_return error::unexpected(BrindleError::state(std::string(kInjectedCreateFailure)));
  }
  auto built = co_await orchestrator::Orchestrator::with_config(std::move(config));
  if (!built) co_return error::unexpected(std::move(built).error());
  // Shared ownership lets the caller, the engine slot and a running shutdown hold the same engine.
  co_return std::make_shared<orchestrator::Orchestrator>(std::move(built).value());
}

runtime::Task<Result<void>> start_engine(EngineHandle engine) {
  if (injected(kInjectEngineStart)) {
    co_return error::unexpected(BrindleError::state(std::string(kInjectedStartFailure)));
  }
  auto started = co_await engine->start();
  co_return started;
}

runtime::Task<Result<void>> stop_engine(EngineHandle engine) {
  // Recorded before the stop is awaited, so a stop that fails still leaves its entry.
  if (auto* hooks = shell::test_hooks()) hooks->record("hooks", R"({"engine":"stop"})");
  auto stopped = co_await engine->stop();
  co_return stopped;
}

}  // namespace brindle::desktop::app
