#pragma once
// Small helpers shared by the os layer's tests: looking at a child through
// /proc, waiting with a hang guard, temporary directories, and children that
// hold a socket.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "utils/os/process_table.hpp"
#include "utils/os/spawn.hpp"
#include "utils/os/unique_fd.hpp"

namespace brindle::os_test {

namespace os = utils::os;

// Only catches a hang; no test depends on how long anything takes.
inline constexpr std::chrono::seconds kHangGuard{10};

template <class Pred>
bool wait_until(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::string proc_path(pid_t pid, const std::string& rest) {
  return "/proc/" + std::to_string(pid) + "/" + rest;
}

inline std::set<int> open_fds(pid_t pid) {
  std::set<int> fds;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(proc_path(pid, "fd"), ec)) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

inline std::string link_target(const std::string& path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(path, ec);
  return ec ? std::string("<") + ec.message() + ">" : target.string();
}

inline std::string fd_target(pid_t pid, int fd) { return link_target(proc_path(pid, "fd/" + std::to_string(fd))); }

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::optional<os::ProcessEntry> stat_of(pid_t pid) {
  return os::parse_proc_stat(read_text(proc_path(pid, "stat")));
}

// A line of /proc/<pid>/status such as "SigIgn", its value only.
inline std::string status_field(pid_t pid, const std::string& name) {
  std::istringstream in(read_text(proc_path(pid, "status")));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      auto value = line.substr(name.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return {};
}

inline std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brindle-os-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? std::filesystem::path(pattern) : std::filesystem::path();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& text,
                       std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::owner_write) {
  std::ofstream(path, std::ios::binary) << text;
  std::filesystem::permissions(path, perms);
}

// Orphaned grandchildren come back to this process, which can then reap them
// instead of leaving them to whatever PID 1 the container has.
inline void become_subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

// Makes this process the subreaper of its descendants and, on leaving the
// scope, waits for every child left, orphans included. Declared before the
// guards of the children, so that it runs after them.
class ReapOrphans {
 public:
  ReapOrphans() { become_subreaper(); }
  ~ReapOrphans() {
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
  }
  ReapOrphans(const ReapOrphans&) = delete;
  ReapOrphans& operator=(const ReapOrphans&) = delete;
};

// `sh -c script` as the leader of a process group of its own.
inline auto spawn_shell_group(const std::string& script) {
  os::SpawnOptions options;
  options.program = "sh";
  options.args = {"-c", script};
  options.own_process_group = true;
  return os::spawn(options);
}

struct HeldSocket {
  os::ChildGuard child;
  std::uint16_t port = 0;
};

// Forks a child that opens a loopback socket (listening, for TCP) on an
// ephemeral port and sleeps. After fork the child makes only
// async-signal-safe calls.
inline std::optional<HeldSocket> hold_socket_in_child(int family, int type) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::nullopt;
  os::UniqueFd read_end(report[0]);
  os::UniqueFd write_end(report[1]);
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    int s = ::socket(family, type, 0);
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
      a4->sin_family = AF_INET;
      a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(sockaddr_in);
    } else {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
      a6->sin6_family = AF_INET6;
      a6->sin6_addr = in6addr_loopback;
      len = sizeof(sockaddr_in6);
    }
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0) ::_exit(1);
    if (type == SOCK_STREAM && ::listen(s, 16) != 0) ::_exit(1);
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) ::_exit(1);
    std::uint16_t port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                                 : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    if (::write(write_end.get(), &port, sizeof port) != sizeof port) ::_exit(1);
    for (;;) ::pause();
  }
  HeldSocket held{os::ChildGuard(pid, false), 0};
  write_end.reset();
  if (::read(read_end.get(), &held.port, sizeof held.port) != sizeof held.port) return std::nullopt;
  return held;
}

}  // namespace brindle::os_test
