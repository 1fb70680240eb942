#pragma once
// The orderly end of the process: the embedded engine stopped, the API
// server told to stop, exit code 0; and the signal task that leads into it.
#include <optional>
#include <string>
#include <string_view>

#include "app/embedded_engine.hpp"
#include "app/states.hpp"
#include "runtime/task.hpp"

namespace brindle::desktop::app {

inline constexpr std::string_view kShutdownInitiated = "Graceful shutdown initiated: {}";
inline constexpr std::string_view kStoppingEngine = "Stopping embedded Brindle orchestrator...";
inline constexpr std::string_view kStopFailed = "Error stopping orchestrator: {}";
inline constexpr std::string_view kApiShutdownSent = "API server shutdown signal sent";

// The reasons.
inline constexpr std::string_view kReasonSignal = "system signal";
inline constexpr std::string_view kReasonUser = "user confirmation";
inline constexpr std::string_view kReasonInitFailed = "orchestrator initialization failed";
inline constexpr std::string_view kReasonStartFailed = "orchestrator startup failed";

inline constexpr std::string_view kReceivedInterrupt = "Received Ctrl+C signal";
inline constexpr std::string_view kReceivedTerminate = "Received terminate signal";
// Followed by ": " and the system error.
inline constexpr std::string_view kInterruptHandlerFailed = "failed to install Ctrl+C handler";
inline constexpr std::string_view kTerminateHandlerFailed = "failed to install signal handler";

// Announces, stops the engine when one is given (no time limit of its own),
// takes the API sender out of the slot and fires it, then ends the process
// with exit code 0. Only the first call in a process does this: a later one
// (a signal during a confirmed close) returns at once and writes nothing,
// while the first completes the stop and exits.
runtime::Task<void> graceful_shutdown(std::string reason, std::optional<EngineHandle> engine,
                                      std::optional<ApiShutdownSlot> api_shutdown);

// The engine that the slot holds, copied out under its lock (the slot keeps it).
runtime::Task<std::optional<EngineHandle>> engine_in(OrchestratorSlot slot);

// SIGINT and SIGTERM blocked in the calling thread and every thread it
// starts: main's first line, so that a signal sent before the signal task
// runs waits for it instead of ending the process unordered.
void block_shutdown_signals();

// SIGINT and SIGTERM, installed when the task first runs (and then taken in
// its thread, a signal that came earlier included); the first counts and
// starts the graceful shutdown. The handlers stay installed for the rest of
// the run, so a later signal is taken and ignored.
runtime::Task<void> signal_task(OrchestratorSlot engine, ApiShutdownSlot api_shutdown);

}  // namespace brindle::desktop::app
