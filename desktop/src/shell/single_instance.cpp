/*
 * Decides by a file lock which process is the primary, and lets later starts reach it through a
 * Unix socket in the same directory. A start first prepares the directory, then tries to acquire
 * the lock; the winner gets a PrimaryInstance that owns both descriptors, the loser calls
 * notify_primary. No data is exchanged: the connection itself is the message, and the primary
 * checks only the user id of the peer.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace brindle::desktop::shell {
namespace {

using utils::os::UniqueFd;

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";

std::string system_text(int err) { return std::strerror(err); }

ShellResult<sockaddr_un> socket_address(const std::filesystem::path& dir) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (dir / kSocketName).string();
  // The terminating null must fit too: with Linux's 108 bytes of sun_path the longest path is 107.
  // A longer one is refused, as cutting it would name another file.
  if (path.size() >= sizeof(address.sun_path)) {
    return error::unexpected(fmt::format("socket path too long: {}", path));
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

}  // namespace

ShellResult<void> prepare_instance_directory(const std::filesystem::path& dir) {
  const std::string path = dir.string();
  int made = ::mkdir(path.c_str(), 0700);
  if (made != 0 && errno == ENOENT) {
    // The cache directory of a fresh home may not exist yet.
    std::error_code ec;
    // The error code is not looked at, because the second mkdir fails as well when the parent is
    // still absent, and its errno is reported below.
    std::filesystem::create_directories(dir.parent_path(), ec);
    made = ::mkdir(path.c_str(), 0700);
  }
  if (made == 0) {
    // mkdir applies the umask; the mode must be exactly 0700 all the same.
    if (::chmod(path.c_str(), 0700) != 0) {
      return error::unexpected(fmt::format("cannot set the mode of {}: {}", path, system_text(errno)));
    }
    return {};
  }
  // This errno is still that of the last mkdir; a call put in between could overwrite it.
  if (errno != EEXIST) {
    return error::unexpected(fmt::format("cannot create {}: {}", path, system_text(errno)));
  }
  struct stat st{};
  // lstat does not follow a link, so a link to a proper directory fails the S_ISDIR test.
  if (::lstat(path.c_str(), &st) != 0) {
    return error::unexpected(fmt::format("cannot read {}: {}", path, system_text(errno)));
  }
  // The mask 07777 takes in the setuid, setgid and sticky bits, so 01700 is refused just as 0750
  // is.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 07777) != 0700) {
    return error::unexpected(fmt::format(kUnsafeRuntimeDirectory, path));
  }
  return {};
}

std::optional<bool> PrimaryInstance::accept_peer() const {
  UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  // A failed accept of whatever kind counts as no peer waiting, which ends a caller's loop.
  if (!peer) return std::nullopt;
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  // A peer whose credentials cannot be read is treated as another user's.
  if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == geteuid();
}

ShellResult<std::optional<PrimaryInstance>> acquire_instance(const std::filesystem::path& dir) {
  const std::string lock_path = (dir / kLockName).string();
  // The lock lasts as long as this descriptor's open file, so PrimaryInstance must keep it.
  // O_CLOEXEC stops an executed child program from holding the lock on after the primary ends.
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return error::unexpected(fmt::format("cannot open {}: {}", lock_path, system_text(errno)));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<PrimaryInstance>();
    return error::unexpected(fmt::format("cannot lock {}: {}", lock_path, system_text(errno)));
  }

  auto address = socket_address(dir);
  if (!address) return error::unexpected(address.error());
  // Holding the lock, any socket file there is a crashed primary's.
  ::unlink(address->sun_path);
  // Non-blocking, so that accept_peer returns nothing once the queue is empty instead of halting
  // its caller.
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return error::unexpected(fmt::format("cannot make a socket: {}", system_text(errno)));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0 ||
      ::listen(listener.get(), 8) != 0) {
    return error::unexpected(fmt::format("cannot listen on {}: {}", address->sun_path, system_text(errno)));
  }
  return std::optional<PrimaryInstance>(std::in_place, std::move(lock), std::move(listener));
}

ShellResult<void> notify_primary(const std::filesystem::path& dir, std::chrono::milliseconds limit) {
  auto address = socket_address(dir);
  if (!address) return error::unexpected(address.error());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    UniqueFd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!peer) return error::unexpected(fmt::format("cannot make a socket: {}", system_text(errno)));
    if (::connect(peer.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0) return {};
    const int err = errno;
    // ENOENT means the socket file is not there yet, ECONNREFUSED that nobody listens on it; other
    // errors end the wait at once. The deadline is checked after an attempt, so even a limit of 0
    // gives one try.
    if ((err != ENOENT && err != ECONNREFUSED) || std::chrono::steady_clock::now() >= deadline) {
      return error::unexpected(fmt::format("cannot reach the running instance at {}: {}", address->sun_path,
                                           system_text(err)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace brindle::desktop::shell
