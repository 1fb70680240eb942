/*
 * Decides whether this process uses an external daemon or hosts the engine itself, and announces
 * the progress through service events. startup_task stores the mode first, then follows one of two
 * branches. The external branch waits for the daemon's health and reports the result. The embedded
 * branch fills the engine slot and then the API shutdown slot, which the signal task shares, each
 * before the step that a shutdown may have to undo.
 */
#include "app/startup.hpp"

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "api/server.hpp"
#include "app/api_task.hpp"
#include "app/console.hpp"
#include "app/embedded_engine.hpp"
#include "orchestrator/config.hpp"
#include "orchestrator/orchestrator.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "service_installer/app/service_events.hpp"
#include "service_installer/probes.hpp"
#include "service_mode/detect.hpp"
#include "shell/dialog.hpp"
#include "shell/test_hooks.hpp"
#include "utils/formats/json_writer.hpp"

namespace brindle::desktop::app {
namespace {

using service_mode::ServiceMode;
using service_mode::service_mode_name;

void print_line(std::string_view line) { print_out(line); }

// Test build: the hook's call, the mode the state then holds, and how many
// lines standard output had (the mode line must be the next one).
void record_mode_stored(ServiceMode mode, const ServiceModeState& state) {
  auto* hooks = shell::test_hooks();
  if (hooks == nullptr) return;
  // This is no coroutine and can't wait for the lock, so a state held elsewhere is recorded as
  // "locked".
  auto held = state.value->try_lock();
  utils::JsonWriter line;
  line.begin_object()
      .field("mode_stored", service_mode_name(mode))
      .field("state", held ? service_mode_name(**held) : std::string_view("locked"))
      .field("out_lines", static_cast<std::int64_t>(out_lines_written()))
      .end_object();
  hooks->record("hooks", line.take());
}

// Line, event, 3 s, dialog, shutdown without engine or API slot.
runtime::Task<void> fail_engine(shell::AppHandle app, EngineFailureTexts texts, std::string error) {
  print_err(std::string(texts.line) + error);
  service_installer::emit_service_event(app, kErrorEvent, std::string(texts.event) + error);
  co_await runtime::sleep_for(kFailureDialogPause);
  shell::MessageDialog dialog{.title = std::string(texts.title),
                              .message = fmt::format(fmt::runtime(texts.message), error),
                              .kind = shell::MessageKind::Error,
                              .buttons = shell::MessageButtons::Ok};
  const bool answered = co_await shell::ask(std::move(dialog));
  (void)answered;
  // With both arguments empty, graceful_shutdown only announces the reason and exits with code 0,
  // unless another shutdown is already running.
  co_await graceful_shutdown(std::string(texts.reason), std::nullopt, std::nullopt);
}

runtime::Task<void> run_external(shell::AppHandle app) {
  print_out(kExternalUsing);
  service_installer::emit_service_event(app, kStartingEvent, kExternalConnecting);
  auto healthy = co_await service_installer::wait_for_daemon_healthy(service_installer::service_events(app));
  if (healthy) {
    print_out(kExternalHealthy);
    service_installer::emit_service_event(app, kReadyEvent, kExternalReady);
  } else {
    // An unhealthy daemon doesn't end the process, unlike an engine failure in the embedded
    // branch.
    print_err(std::string(kExternalNotHealthyLine) + healthy.error());
    service_installer::emit_service_event(app, kErrorEvent, std::string(kExternalNotHealthyEvent) + healthy.error());
  }
}

runtime::Task<void> run_embedded(shell::AppHandle app, OrchestratorSlot engine_slot, ApiShutdownSlot api_shutdown) {
  print_out(kEmbeddedStarting);
  service_installer::emit_service_event(app, kStartingEvent, kEmbeddedStartingEvent);
  auto created = co_await create_engine(orchestrator::OrchestratorConfig::defaults());
  if (!created) {
    co_await fail_engine(app, kCreateFailure, created.error().to_string());
    co_return;
  }
  EngineHandle engine = std::move(created).value();
  {
    // The slot is filled before the start, so a signal during it finds an engine to stop; the
    // inner scope releases the lock that engine_in needs.
    auto slot = co_await engine_slot.value->lock();
    *slot = engine;
  }
  auto started = co_await start_engine(engine);
  if (!started) {
    co_await fail_engine(app, kStartFailure, started.error().to_string());
    co_return;
  }
  print_out(kEmbeddedStarted);

  auto config = api::ApiServerConfig::defaults();
  config.bind_address = api::SocketAddress{.ip = "127.0.0.1", .port = 7333};
  config.development_origin = development_origin_requested(std::getenv(kDevelopmentOriginVariable));
  auto [sender, receiver] = runtime::oneshot<std::monostate>();
  {
    // Stored before the server task is spawned, so a shutdown can already take the sender out and
    // fire it.
    auto slot = co_await api_shutdown.value->lock();
    *slot = std::move(sender);
  }
  // This second channel runs the other way: the server task reports here whether its bind
  // succeeded.
  auto [report, bound] = runtime::oneshot<bool>();
  api::ApiServer server(std::move(config), engine);
  app.runtime().spawn(api_server_task(std::move(server), std::move(receiver), std::move(report)));
  // Drops this coroutine's reference before the wait below; the slot keeps its own.
  engine.reset();
  // Only a bound listener is reported: a failed bind has written its own
  // line and leaves no success behind it.
  auto reported = co_await bound.recv();
  // The first test covers a report that never came, the second a report of false.
  if (!reported || !*reported) co_return;
  print_out(kApiStarted);
  service_installer::emit_service_event(app, kReadyEvent, kEmbeddedReady);
}

}  // namespace

// Only the exact text "1" counts: "true", "01" and an empty value are refused. Null is tested
// first because a string_view can't be built from it.
bool development_origin_requested(const char* value) { return value != nullptr && std::string_view(value) == "1"; }

runtime::Task<void> startup_task(shell::AppHandle app, OrchestratorSlot engine_slot, ApiShutdownSlot api_shutdown,
                                 ServiceModeState mode_state, ModeStoredHook mode_stored) {
  co_await runtime::sleep_for(kStartupPause);
  print_out(kDetectingMode);
  const ServiceMode mode = co_await service_mode::detect_service_mode(print_line);
  {
    // The inner scope frees the lock before record_mode_stored, whose try_lock would otherwise
    // find it taken, and before the hook runs.
    auto stored = co_await mode_state.value->lock();
    *stored = mode;
  }
  record_mode_stored(mode, mode_state);
  if (mode_stored) mode_stored(app, mode);
  print_out(std::string(kModeLine) + std::string(service_mode_name(mode)));
  service_installer::emit_service_event(app, kModeEvent, service_mode_name(mode));
  if (mode == ServiceMode::External) {
    co_await run_external(std::move(app));
  } else {
    co_await run_embedded(std::move(app), std::move(engine_slot), std::move(api_shutdown));
  }
}

}  // namespace brindle::desktop::app
