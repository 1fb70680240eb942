#pragma once
// Which processes hold which socket inodes, from the "socket:[inode]" links
// in /proc/<pid>/fd. Internal to the os layer.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <unordered_set>

#include "utils/os/errno.hpp"

namespace brindle::utils::os::detail {

// Calls found(inode, pid) once per process and wanted inode it holds, in
// /proc order; found returns false to end the walk. Processes that vanish or
// whose descriptors may not be read are passed over.
IoResult<void> find_socket_holders(const std::unordered_set<std::uint32_t>& wanted,
                                   const std::function<bool(std::uint32_t inode, pid_t pid)>& found);

}  // namespace brindle::utils::os::detail
