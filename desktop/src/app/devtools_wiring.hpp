#pragma once
// The developer-tools plug-in's inspector over this application: the log
// collector as its LogSource, the command channel's counters, the runtime
// and the run mode as its MetricsSource.
#include "shell/app.hpp"

namespace brindle::desktop::app {

// Starts the inspector for the process's lifetime; exit_process ends its
// streams and removes devtools.json. When no port binds it writes the one
// line on standard error and the application runs on.
void start_application_inspector(const shell::AppHandle& app);

// Installs the log collector, the process's only log sink, and serves the
// outside inspector over it.
shell::Plugin devtools_plugin();

}  // namespace brindle::desktop::app
