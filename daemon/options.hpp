#pragma once
// The engine daemon's command line: `brindled run --api-enabled --api-port 7333`
// as the desktop shell installs it, plus directory options for tests and users.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brindle::daemon {

struct DaemonOptions {
  bool api_enabled = false;
  std::uint16_t api_port = 7333;
  // Admits the web UI's development server as a browser origin: a UI
  // developer's choice, never a default (any program on its port could then
  // drive the API).
  bool allow_development_origin = false;
  std::optional<std::string> data_dir;
  std::optional<std::string> cache_dir;
  std::optional<std::string> reconcile_interval;
};

// What to do instead of running: print `text` (usage or help) and exit.
struct DaemonExit {
  int code;
  std::string text;
};

inline constexpr int kUsageExitCode = 2;

// The name the help and the version show: the daemon is `brindled` in the
// build and `brindle` where the packages install it.
inline constexpr std::string_view kDaemonName = "brindled";

// What `--version` prints: the program and the application's version, the
// one the packages carry.
std::string version_line(std::string_view program);

std::variant<DaemonOptions, DaemonExit> parse_daemon_args(const std::vector<std::string>& args,
                                                          std::string_view program = kDaemonName);

// systemd (248 and later) sets this to the PID of a service's main process.
inline constexpr const char* kExecPidVariable = "SYSTEMD_EXEC_PID";

// Whether the service manager started this process as its service: the
// variable (may be null) names `self`. Not INVOCATION_ID, which every
// descendant of any service inherits (a terminal started as a user service,
// and every shell in it); an inherited SYSTEMD_EXEC_PID names another process.
bool started_by_service_manager(const char* exec_pid, pid_t self);

}  // namespace brindle::daemon
