/*
 * Lets the updater's check run against the live application. run_update_check wraps the
 * application handle in an adapter and awaits updater::check_for_updates, which reaches the
 * dialogs, the console, the page's events and the restart through that adapter's overrides. The
 * restart goes through restart_application, which the tray uses as well, so both take the console
 * lock first.
 */
#include "app/update_check.hpp"

#include <mutex>
#include <string>
#include <utility>

#include "app/console.hpp"
#include "config/configuration.hpp"
#include "restart/restart.hpp"
#include "shell/dialog.hpp"
#include "shell/start_path.hpp"
#include "updater/build_settings.hpp"

namespace brindle::desktop::app {
namespace {

// The switch has no default, so that a compiler can warn when a new kind is left out; the return
// after it serves only a value outside the three enumerators.
shell::MessageKind message_kind(updater::DialogKind kind) {
  switch (kind) {
    case updater::DialogKind::Info: return shell::MessageKind::Info;
    case updater::DialogKind::Warning: return shell::MessageKind::Warning;
    case updater::DialogKind::Error: return shell::MessageKind::Error;
  }
  return shell::MessageKind::Info;
}

class ApplicationUpdateShell final : public updater::UpdateShell {
 public:
  explicit ApplicationUpdateShell(shell::AppHandle app) : app_(std::move(app)) {}

  // Built afresh on each call from three sources: endpoint, key and loopback flag from the build
  // settings, the version from the configuration, and the start path from the shell.
  updater::UpdaterSettings updater_settings() const override {
    auto build = updater::build_update_settings();
    return updater::UpdaterSettings{.endpoint = std::move(build.endpoint),
                                    .public_key = std::move(build.public_key),
                                    .allow_loopback_http = build.allow_loopback_http,
                                    .current_version = config::application_config().version,
                                    .start_path = shell::start_path()};
  }

  runtime::Task<bool> ask(std::string title, std::string message, updater::DialogKind kind,
                          updater::DialogButtons buttons) override {
    // The call below needs its shell:: prefix: inside this class a bare ask would find this
    // member.
    shell::MessageDialog dialog{
        .title = std::move(title),
        .message = std::move(message),
        .kind = message_kind(kind),
        .buttons = buttons == updater::DialogButtons::YesNo ? shell::MessageButtons::YesNo : shell::MessageButtons::Ok};
    co_return co_await shell::ask(std::move(dialog));
  }

  // From the runtime's workers and the download's pool thread alike.
  void write_stdout(std::string line) override { print_out(line); }
  void write_stderr(std::string line) override { print_err(line); }

  // Only success or failure is passed on; whatever else the handle's emit reports is dropped here.
  bool emit(std::string event, std::string json_payload) override {
    return static_cast<bool>(app_.emit(event, json_payload));
  }

  std::string restart() override { return restart_application(); }

 private:
  shell::AppHandle app_;
};

}  // namespace

// When the restart fails, the lock is released on return, before the caller prints the reason.
std::string restart_application() {
  // The console lock is held so that no line is half written when the
  // image is replaced.
  std::lock_guard lock(console_mutex());
  return restart::restart(shell::start_path(), restart::saved_arguments());
}

std::shared_ptr<updater::UpdateShell> application_update_shell(shell::AppHandle app) {
  return std::make_shared<ApplicationUpdateShell>(std::move(app));
}

runtime::Task<void> run_update_check(shell::AppHandle app, bool interactive) {
  co_await updater::check_for_updates(application_update_shell(std::move(app)), interactive);
}

}  // namespace brindle::desktop::app
