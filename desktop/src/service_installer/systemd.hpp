#pragma once
// The front end over systemd: one unit file per service in the level's unit
// directory, and `systemctl [--user] …` for the rest, each run as an argument
// vector (no shell) whose failure is its standard error, trimmed.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "service_installer/service_manager.hpp"

namespace brindle::desktop::service_installer {

inline constexpr std::string_view kUnitDescription = "Brindle engine daemon";
// A removed program or a broken data directory must not relaunch every
// second for ever: at most this many starts in this many seconds.
inline constexpr int kStartLimitIntervalSec = 60;
inline constexpr int kStartLimitBurst = 5;
inline constexpr int kRestartSec = 1;
// "systemctl exited with status 1": when it wrote nothing to standard error.
inline constexpr std::string_view kSystemctlExited = "systemctl exited with status {}";
inline constexpr std::string_view kUnsupportedFields =
    "a user name, working directory or environment is not supported for systemd services";

// "com.qdx.brindle.service".
std::string unit_name(const ServiceLabel& label);

// User level: $XDG_CONFIG_HOME/systemd/user (an absolute XDG_CONFIG_HOME,
// else ~/.config); system level: /etc/systemd/system.
TextResult<std::filesystem::path> unit_directory(ServiceLevel level);

// The unit file for `request`, whose program is named `program` (a path that
// unit_program_path has checked).
std::string render_systemd_unit(const ServiceInstallRequest& request, const std::filesystem::path& program,
                                ServiceLevel level);

// The answer of `systemctl show -p LoadState -p ActiveState -p SubState`:
// "not-found" → not installed; "active" → running; otherwise stopped, with
// the SubState as the reason.
TextResult<ServiceState> parse_systemctl_show(std::string_view output);

// The manager over this systemctl (an absolute path), at the system level
// until set_level says otherwise.
std::unique_ptr<ServiceManager> make_systemd_manager(std::filesystem::path systemctl);

}  // namespace brindle::desktop::service_installer
