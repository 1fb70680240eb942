#pragma once
// The start-up task: the mode choice, then the engine daemon awaited
// (external) or the engine built, started and served on 127.0.0.1:7333
// (embedded). A failure to build or start the engine ends the process
// after a dialog.
#include <chrono>
#include <functional>
#include <string_view>

#include "app/shutdown.hpp"
#include "app/states.hpp"
#include "runtime/task.hpp"
#include "service_mode/service_mode.hpp"
#include "shell/app.hpp"

namespace brindle::desktop::app {

inline constexpr auto kStartupPause = std::chrono::milliseconds(200);
inline constexpr auto kFailureDialogPause = std::chrono::seconds(3);

inline constexpr std::string_view kDetectingMode = "🚀 Detecting Brindle service mode...";
// Followed by the mode's text.
inline constexpr std::string_view kModeLine = "📍 Service mode: ";

inline constexpr std::string_view kModeEvent = "service:mode";
inline constexpr std::string_view kStartingEvent = "service:starting";
inline constexpr std::string_view kReadyEvent = "service:ready";
inline constexpr std::string_view kErrorEvent = "service:error";

inline constexpr std::string_view kExternalUsing = "Using external Brindle service";
inline constexpr std::string_view kExternalConnecting = "Connecting to external Brindle...";
inline constexpr std::string_view kExternalHealthy = "✅ External Brindle is healthy";
inline constexpr std::string_view kExternalReady = "External Brindle is ready!";
// Followed by the wait's error text.
inline constexpr std::string_view kExternalNotHealthyLine = "External Brindle service not healthy: ";
inline constexpr std::string_view kExternalNotHealthyEvent = "External service not healthy: ";

inline constexpr std::string_view kEmbeddedStarting = "Starting embedded Brindle orchestrator...";
inline constexpr std::string_view kEmbeddedStartingEvent = "Starting embedded Brindle...";
inline constexpr std::string_view kEmbeddedStarted = "✅ Embedded Brindle orchestrator started successfully";
inline constexpr std::string_view kApiStarted = "✅ API server started on port 7333";
inline constexpr std::string_view kEmbeddedReady = "Embedded Brindle is ready!";

// The two failures of the embedded engine: console line, event, dialog.
struct EngineFailureTexts {
  std::string_view line;     // standard error, followed by the error
  std::string_view event;    // service:error, followed by the error
  std::string_view title;
  std::string_view message;  // {} is the error
  std::string_view reason;   // of the graceful shutdown
};

inline constexpr EngineFailureTexts kCreateFailure{
    .line = "❌ Failed to create embedded Brindle: ",
    .event = "Failed to create embedded Brindle: ",
    .title = "Orchestrator Initialization Failed",
    .message = "Failed to initialize Brindle orchestrator.\n\nError: {}\n\n"
               "The application will now exit. Please restart to try again.",
    .reason = kReasonInitFailed};
inline constexpr EngineFailureTexts kStartFailure{
    .line = "❌ Failed to start embedded Brindle: ",
    .event = "Failed to start embedded Brindle: ",
    .title = "Orchestrator Startup Failed",
    .message = "Failed to start Brindle orchestrator.\n\nError: {}\n\n"
               "The application will now exit. Please restart to try again.",
    .reason = kReasonStartFailed};

// A UI developer's setting: "1" admits the web UI's development server
// (api::kDevelopmentOrigin) to the embedded API for this run. Unset, as in
// every build, that origin is refused: any program on its port could
// otherwise drive the API.
inline constexpr const char* kDevelopmentOriginVariable = "BRINDLE_ALLOW_DEVELOPMENT_ORIGIN";
// Whether the variable's value (null when unset) asks for it.
bool development_origin_requested(const char* value);

// Called once the mode is stored, before it is printed.
using ModeStoredHook = std::function<void(const shell::AppHandle&, service_mode::ServiceMode)>;

runtime::Task<void> startup_task(shell::AppHandle app, OrchestratorSlot engine_slot, ApiShutdownSlot api_shutdown,
                                 ServiceModeState mode_state, ModeStoredHook mode_stored);

}  // namespace brindle::desktop::app
