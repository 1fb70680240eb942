#pragma once
// The engine's own files and directories (database, markers, logs, service
// directories, downloads) get exact modes: a child inherits the process
// umask, so the umask cannot be what keeps them private.
#include <filesystem>
#include <system_error>

#include <sys/types.h>

namespace brindle::utils::os {

inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// Every missing component created 0700; existing ones are left as they are.
std::error_code create_private_directories(const std::filesystem::path& dir);

// open(2) whose created file is 0600 whatever the umask; -1 with errno set.
int open_private_file(const std::filesystem::path& path, int flags);

}  // namespace brindle::utils::os
