/*
 * Connects the service installer to the application handle. The setup builds a site from two
 * callbacks, one that emits events and one that looks up the resource directory, and awaits the
 * setup flow that takes this site.
 */
#include "service_installer/app/service_events.hpp"

#include <algorithm>

#include "utils/formats/json_writer.hpp"

namespace brindle::desktop::service_installer {

bool is_event_name(std::string_view name) {
  // all_of is true for an empty range, so the empty name needs its own test.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
                  c == '_' || c == '/' || c == '-';
         });
}

void emit_service_event(const shell::AppHandle& app, std::string_view event, std::string_view message) {
  if (!is_event_name(event)) return;
  (void)app.emit(event, utils::json_quote(message));
}

ServiceEventSink service_events(shell::AppHandle app) {
  // The sink holds its own handle, so it may outlive the caller's.
  return [app = std::move(app)](std::string_view event, std::string_view message) {
    emit_service_event(app, event, message);
  };
}

TextResult<std::filesystem::path> resource_dir_of(const shell::AppHandle& app) {
  auto dir = app.resource_dir();
  // Turns an empty path into an error, so callers need not test for it.
  if (dir.empty()) return error::unexpected(std::string(kNoResourceDir));
  return dir;
}

runtime::Task<OperationResult> setup_daemon_service_internal(shell::AppHandle app) {
  SetupSite site;
  site.events = service_events(app);
  site.resource_dir = [app] { return resource_dir_of(app); };
  auto flow = setup_daemon_service_internal(std::move(site));
  co_return co_await std::move(flow);
}

}  // namespace brindle::desktop::service_installer
