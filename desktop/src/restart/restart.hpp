#pragma once
// The application's restart: the same process (PID, standard streams)
// runs its start path anew with the arguments it was started with. It does
// not pass through the graceful shutdown.
#include <filesystem>
#include <string>
#include <vector>

#include "error/expected.hpp"

namespace brindle::desktop::restart {

// Keeps argv[1…] as the program was started with, for the restart. Call
// once at start, before anything could change them.
void save_arguments(int argc, const char* const* argv);
const std::vector<std::string>& saved_arguments();

// When `start_path` is `<root>/current/<program>` of an update root: the
// root and the version directory that `current` names belong to this user
// and are not writable by group or others, and the `current` link belongs
// to this user (whoever could change them could choose what the restart
// runs). Other start paths are not checked.
error::Expected<void, std::string> check_update_root(const std::filesystem::path& start_path);

// Flushes standard output and standard error, marks every descriptor from
// 3 up close-on-exec (the single-instance guard goes with the old image),
// checks the update root and execs `start_path` with `arguments`
// (argv[0] is the start path). Safe from any thread while others start
// threads. Returns only on failure, with the reason.
std::string restart(const std::filesystem::path& start_path, const std::vector<std::string>& arguments);

}  // namespace brindle::desktop::restart
