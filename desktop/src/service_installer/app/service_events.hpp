#pragma once
// The service installer over the window shell's application handle: the
// `service:` events to every web view and the setup flow with the
// application's resource directory.
#include <string_view>

#include "service_installer/setup_flow.hpp"
#include "shell/app.hpp"

namespace brindle::desktop::service_installer {

// Letters, digits and ':', '_', '/', '-': the names the page's listeners
// may be given.
bool is_event_name(std::string_view name);

// Sends `message` as a JSON string to every web view. A name outside
// is_event_name is not sent; a failed send is ignored.
void emit_service_event(const shell::AppHandle& app, std::string_view event, std::string_view message);

// emit_service_event over `app`, as the probes and the flow take events.
ServiceEventSink service_events(shell::AppHandle app);

// The resolver's resource directory, or kNoResourceDir.
TextResult<std::filesystem::path> resource_dir_of(const shell::AppHandle& app);

runtime::Task<OperationResult> setup_daemon_service_internal(shell::AppHandle app);

}  // namespace brindle::desktop::service_installer
