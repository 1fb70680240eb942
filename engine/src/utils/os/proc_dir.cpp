#include "utils/os/proc_dir.hpp"

#include <fcntl.h>

#include <cerrno>
#include <charconv>

namespace brindle::utils::os::detail {

std::optional<pid_t> parse_pid(std::string_view name) {
  if (name.empty() || name.front() < '1' || name.front() > '9') return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc{} || end != name.data() + name.size()) return std::nullopt;
  return pid;
}

IoResult<void> for_each_process(const std::function<bool(int proc_fd, pid_t pid)>& visit) {
  UniqueFd proc_fd(::open(kProcRoot, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc_fd) return unexpected(error::IoError::from_errno(errno));
  // The directory stream gets its own descriptor so that proc_fd stays usable
  // for openat(2) while the stream is read.
  int list_fd = ::openat(proc_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return unexpected(error::IoError::from_errno(errno));
  UniqueDir dir(::fdopendir(list_fd));
  if (!dir) {
    int err = errno;
    ::close(list_fd);
    return unexpected(error::IoError::from_errno(err));
  }
  while (dirent* entry = ::readdir(dir.get())) {
    auto pid = parse_pid(entry->d_name);
    if (!pid) continue;
    if (!visit(proc_fd.get(), *pid)) break;
  }
  return {};
}

}  // namespace brindle::utils::os::detail
