#pragma once
// The web view of a window (webview.cpp): context, application scheme,
// the shell's user script, the command channel, the navigation guard.
#include <memory>
#include <string_view>

#include "shell/detail/app_core.hpp"

namespace brindle::desktop::shell::detail {

// "brindle://localhost/": the root of the application scheme.
inline constexpr std::string_view kStartUrl = "brindle://localhost/";
inline constexpr std::string_view kScheme = "brindle";

// Main thread: a web view for window, added to its GtkWindow, loading the
// start page (the development server in development builds).
void attach_webview(const std::shared_ptr<AppCore>& app, const std::shared_ptr<WindowCore>& window);

// Main thread: calls the page's event function in every web view on the
// application's origin; false when there was none.
bool send_event_to_pages(const AppCore& app, std::string_view event, std::string_view payload_json);

}  // namespace brindle::desktop::shell::detail
