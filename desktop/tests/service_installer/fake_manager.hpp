/*
 * Stands in for a real service manager: nothing is installed or started, and the answers come from
 * a script. A test fills a FakeScript, shares a FakeLog with fake_detector, and passes the
 * resulting detector to the operation under test. The detector notes "detect" and then either
 * fails or builds a FakeManager, whose operations note their call before they answer. The log is
 * held by shared_ptr, so it outlives the manager and can be read once the operation is over.
 */
#pragma once
// A service manager front end that follows a script and writes down what
// it was asked, for the operations' and probes' tables.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service_installer/service_manager.hpp"

namespace brindle::desktop::service_installer::testing {

// An empty failure lets its step succeed, so a default script is a manager on which everything
// works. The defaults let a test name just the fields it changes; designated initializers must
// keep the order of declaration.
struct FakeScript {
  std::optional<std::string> detect_failure = {};
  ManagerKind kind = ManagerKind::Systemd;
  std::optional<std::string> level_failure = {};
  // Of install, uninstall, start, stop and status alike.
  std::optional<std::string> operation_failure = {};
  ServiceState state = {};
};

// Shared by the detector, its managers and the test, which may be on different threads. Read
// `installed` directly only after the operation has ended, since the reader takes no lock for it.
struct FakeLog {
  std::mutex mutex;
  // "detect", "set_level user", "start com.qdx.brindle", ...
  std::vector<std::string> calls;
  std::optional<ServiceInstallRequest> installed;

  // A copy made under the lock; the log keeps its entries.
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

class FakeManager final : public ServiceManager {
 public:
  FakeManager(FakeScript script, std::shared_ptr<FakeLog> log) : script_(std::move(script)), log_(std::move(log)) {}

  ManagerKind kind() const override { return script_.kind; }
  TextResult<void> set_level(ServiceLevel level) override {
    return answer(level == ServiceLevel::User ? "set_level user" : "set_level system", script_.level_failure);
  }
  // The inner block releases the mutex before answer() locks it again; holding it across that call
  // would deadlock. The request is kept even when the script makes the install fail.
  TextResult<void> install(const ServiceInstallRequest& request) override {
    {
      std::lock_guard lock(log_->mutex);
      log_->installed = request;
    }
    return answer("install " + request.label.to_string(), script_.operation_failure);
  }
  TextResult<void> uninstall(const ServiceLabel& label) override { return acted("uninstall", label); }
  TextResult<void> start(const ServiceLabel& label) override { return acted("start", label); }
  TextResult<void> stop(const ServiceLabel& label) override { return acted("stop", label); }
  // The scripted failure comes first: `state` is returned only if operation_failure is empty.
  TextResult<ServiceState> status(const ServiceLabel& label) override {
    auto answered = acted("status", label);
    if (!answered) return error::unexpected(std::move(answered).error());
    return script_.state;
  }

 private:
  TextResult<void> acted(std::string_view verb, const ServiceLabel& label) {
    return answer(std::string(verb) + " " + label.to_string(), script_.operation_failure);
  }
  // Notes the call before it looks at the failure, so a refused step still appears in the log and
  // tests can see where an operation ended.
  TextResult<void> answer(std::string call, const std::optional<std::string>& failure) {
    std::lock_guard lock(log_->mutex);
    log_->calls.push_back(std::move(call));
    if (failure) return error::unexpected(*failure);
    return {};
  }

  FakeScript script_;
  std::shared_ptr<FakeLog> log_;
};

// The manager gets copies of the script and of the shared pointer, so the detector can be called
// again and gives a fresh manager that writes to the same log.
inline ManagerDetector fake_detector(FakeScript script, std::shared_ptr<FakeLog> log) {
  return [script = std::move(script), log = std::move(log)]() -> TextResult<std::unique_ptr<ServiceManager>> {
    {
      std::lock_guard lock(log->mutex);
      log->calls.push_back("detect");
    }
    if (script.detect_failure) return error::unexpected(*script.detect_failure);
    return std::unique_ptr<ServiceManager>(std::make_unique<FakeManager>(script, log));
  };
}

}  // namespace brindle::desktop::service_installer::testing
