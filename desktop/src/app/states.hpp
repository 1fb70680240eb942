#pragma once
// The desktop shell's three shared states, each an asynchronous lock behind
// a shared handle, registered by the setup step with the application-state
// registry (one value per type). Copies share the guarded value.
#include <memory>
#include <optional>
#include <variant>

#include "runtime/oneshot.hpp"
#include "runtime/sync.hpp"
#include "service_mode/service_mode.hpp"

namespace brindle::orchestrator {
class Orchestrator;
}  // namespace brindle::orchestrator

namespace brindle::desktop::app {

// The embedded engine, once the start-up task has made it.
struct OrchestratorSlot {
  std::shared_ptr<runtime::AsyncMutex<std::optional<std::shared_ptr<orchestrator::Orchestrator>>>> value =
      std::make_shared<runtime::AsyncMutex<std::optional<std::shared_ptr<orchestrator::Orchestrator>>>>();
};

// The sender whose firing stops the embedded API server.
struct ApiShutdownSlot {
  std::shared_ptr<runtime::AsyncMutex<std::optional<runtime::OneShotSender<std::monostate>>>> value =
      std::make_shared<runtime::AsyncMutex<std::optional<runtime::OneShotSender<std::monostate>>>>();
};

struct ServiceModeState {
  std::shared_ptr<runtime::AsyncMutex<service_mode::ServiceMode>> value =
      std::make_shared<runtime::AsyncMutex<service_mode::ServiceMode>>(service_mode::ServiceMode::Embedded);
};

}  // namespace brindle::desktop::app
