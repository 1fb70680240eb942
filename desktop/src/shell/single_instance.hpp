#pragma once
// The single-instance guard: a lock file and a listening socket in a 0700
// directory of the user's own. The lock decides which start is the primary;
// a second start connects to the primary's socket, which makes the primary
// bring its window to the front, and ends. Runs before the display is
// opened, so a second start never touches the X server.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/instance_directory.hpp"
#include "shell/result.hpp"
#include "utils/os/unique_fd.hpp"

namespace brindle::desktop::shell {

// "unsafe runtime directory: <path>": the directory exists and is not the
// user's own with mode 0700 (another user could take the socket's place).
inline constexpr std::string_view kUnsafeRuntimeDirectory = "unsafe runtime directory: {}";

// Creates the directory 0700, or checks that the one there is a directory
// (not a link) of this user with mode 0700.
ShellResult<void> prepare_instance_directory(const std::filesystem::path& dir);

class PrimaryInstance {
 public:
  PrimaryInstance(utils::os::UniqueFd lock, utils::os::UniqueFd listener)
      : lock_(std::move(lock)), listener_(std::move(listener)) {}

  // Non-blocking; readable when a second start has connected.
  int listener_fd() const { return listener_.get(); }
  // Accepts one waiting peer and closes it unread: true when it runs as
  // this user, false for another user's, nothing when none was waiting.
  std::optional<bool> accept_peer() const;

 private:
  utils::os::UniqueFd lock_;
  utils::os::UniqueFd listener_;
};

// Takes the lock of dir (prepared) and listens on its socket, replacing a
// socket file that a crashed instance left behind. Nothing: another running
// instance holds the lock, and this is a second start.
ShellResult<std::optional<PrimaryInstance>> acquire_instance(const std::filesystem::path& dir);

// Connects to the primary's socket, retrying while the primary, which may
// have only just taken the lock, does not listen yet; at most `limit`.
ShellResult<void> notify_primary(const std::filesystem::path& dir, std::chrono::milliseconds limit);

}  // namespace brindle::desktop::shell
