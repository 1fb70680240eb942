#pragma once
// The daemon's program as a unit file names it, and the checks it must pass
// before a service manager is told to run it at every login.
#include <filesystem>
#include <string_view>

#include "service_installer/service_manager.hpp"

namespace brindle::desktop::service_installer {

// Each followed by the path in its display form.
inline constexpr std::string_view kNotRegularExecutable = "program is not a regular executable file: ";
inline constexpr std::string_view kProgramWritable = "program is writable by other users: ";
inline constexpr std::string_view kDirectoryWritable = "program directory is writable by other users: ";
// Followed by the path quoted, its control characters escaped.
inline constexpr std::string_view kCannotBeNamed = "program path cannot be named in a unit file: ";

// The real path of `candidate` (the file its presence test found), or
// <root>/current/<rest> when that real path is <root>/versions/<v>/<rest> and
// the current link leads to the same file, so that an update runs the new
// daemon. Refused unless it is a regular file this user may execute, which
// no other user can change: neither it nor any directory above it is
// writable by group or others (unless sticky) or owned by a user other than
// this one or root. Also refused: a path that systemd cannot name as an
// executable (quotes, backslashes, control characters, bytes that are not
// UTF-8) or that a unit's condition line would cut (trailing white space).
TextResult<std::filesystem::path> unit_program_path(const std::filesystem::path& candidate);

}  // namespace brindle::desktop::service_installer
