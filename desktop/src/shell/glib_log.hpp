#pragma once
// GLib's, GTK's and WebKit's own messages of this process become events of
// the log facade (target "glib::<domain>"), so that they reach the
// collector instead of standard error.

namespace brindle::desktop::shell {

void route_glib_log_to_collector();

}  // namespace brindle::desktop::shell
