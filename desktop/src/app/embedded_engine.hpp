#pragma once
// The embedded engine as the start-up and the shutdown drive it: create,
// start, stop. The test build can have the creation or the start fail on
// demand (BRINDLE_TEST_INJECT "engine-create", "engine-start") and records
// each stop, so that the failure paths run without breaking an engine.
#include <memory>
#include <string_view>

#include "error/error.hpp"
#include "orchestrator/config.hpp"
#include "runtime/task.hpp"

namespace brindle::orchestrator {
class Orchestrator;
}  // namespace brindle::orchestrator

namespace brindle::desktop::app {

using EngineHandle = std::shared_ptr<orchestrator::Orchestrator>;

inline constexpr std::string_view kInjectEngineCreate = "engine-create";
inline constexpr std::string_view kInjectEngineStart = "engine-start";
// The injected failures' texts.
inline constexpr std::string_view kInjectedCreateFailure = "the engine could not be created (injected failure)";
inline constexpr std::string_view kInjectedStartFailure = "the engine could not be started (injected failure)";

runtime::Task<Result<EngineHandle>> create_engine(orchestrator::OrchestratorConfig config);
runtime::Task<Result<void>> start_engine(EngineHandle engine);
runtime::Task<Result<void>> stop_engine(EngineHandle engine);

}  // namespace brindle::desktop::app
