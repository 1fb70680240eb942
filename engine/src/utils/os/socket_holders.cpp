#include "utils/os/socket_holders.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <vector>

#include "utils/os/proc_dir.hpp"
#include "utils/os/unique_fd.hpp"

namespace brindle::utils::os::detail {
namespace {

constexpr std::string_view kSocketLinkPrefix = "socket:[";

std::optional<std::uint32_t> socket_inode(std::string_view link) {
  if (!link.starts_with(kSocketLinkPrefix) || !link.ends_with(']')) return std::nullopt;
  link.remove_prefix(kSocketLinkPrefix.size());
  link.remove_suffix(1);
  std::uint32_t inode = 0;
  auto [end, ec] = std::from_chars(link.data(), link.data() + link.size(), inode);
  if (ec != std::errc{} || end != link.data() + link.size()) return std::nullopt;
  return inode;
}

}  // namespace

IoResult<void> find_socket_holders(const std::unordered_set<std::uint32_t>& wanted,
                                   const std::function<bool(std::uint32_t inode, pid_t pid)>& found) {
  if (wanted.empty()) return {};
  std::vector<std::uint32_t> seen_in_process;
  return for_each_process([&](int proc_fd, pid_t pid) {
    std::array<char, 32> name{};
    std::snprintf(name.data(), name.size(), "%d/fd", static_cast<int>(pid));
    // EACCES (another user's process, without privilege) and ENOENT (gone
    // meanwhile) both just mean: no holders to learn from this process.
    int fd_dir_fd = ::openat(proc_fd, name.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_dir_fd < 0) return true;
    UniqueDir fd_dir(::fdopendir(fd_dir_fd));
    if (!fd_dir) {
      ::close(fd_dir_fd);
      return true;
    }
    seen_in_process.clear();
    std::array<char, 64> link{};
    while (dirent* entry = ::readdir(fd_dir.get())) {
      if (entry->d_name[0] == '.') continue;
      ssize_t n = ::readlinkat(fd_dir_fd, entry->d_name, link.data(), link.size());
      if (n <= 0 || static_cast<std::size_t>(n) >= link.size()) continue;
      auto inode = socket_inode(std::string_view(link.data(), static_cast<std::size_t>(n)));
      if (!inode || !wanted.contains(*inode)) continue;
      // One process may hold a socket through several descriptors.
      if (std::find(seen_in_process.begin(), seen_in_process.end(), *inode) != seen_in_process.end()) continue;
      seen_in_process.push_back(*inode);
      if (!found(*inode, pid)) return false;
    }
    return true;
  });
}

}  // namespace brindle::utils::os::detail
