#pragma once
// The base directories that the path kind resolves ("AppConfig", "Home",
// ...): the application's own (the same paths that the file-system scope
// grants), the user's XDG directories, the temporary and run-time ones.
#include <filesystem>
#include <optional>
#include <string_view>

#include "config/directories.hpp"

namespace brindle::desktop::shell {

// "unknown base directory: <name>".
inline constexpr std::string_view kUnknownBaseDirectory = "unknown base directory: {}";
// A known directory that this user's environment does not give.
inline constexpr std::string_view kUnresolvedBaseDirectory = "no path for base directory: {}";

bool is_base_directory(std::string_view name);

// The directory's absolute path; none for an unknown name or one that
// cannot be resolved (no HOME, no such user directory configured).
std::optional<std::filesystem::path> base_directory(std::string_view name, std::string_view identifier,
                                                    const config::EnvironmentLookup& environment);

}  // namespace brindle::desktop::shell
