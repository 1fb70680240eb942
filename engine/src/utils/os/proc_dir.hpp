#pragma once
// Walking the process directories of /proc. Internal to the os layer.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string_view>

#include "utils/os/errno.hpp"
#include "utils/os/unique_fd.hpp"

namespace brindle::utils::os::detail {

inline constexpr const char* kProcRoot = "/proc";

// A /proc entry name that is a process ID ("1234"), else nothing.
std::optional<pid_t> parse_pid(std::string_view name);

// Calls visit(proc_fd, pid) for every process directory, where proc_fd is an
// open descriptor of /proc for openat(2). visit returns false to stop early.
// Only failing to open /proc itself is an error.
IoResult<void> for_each_process(const std::function<bool(int proc_fd, pid_t pid)>& visit);

}  // namespace brindle::utils::os::detail
