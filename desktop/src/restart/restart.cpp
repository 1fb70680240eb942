#include "restart/restart.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <system_error>

#include <fmt/format.h>

namespace brindle::desktop::restart {

namespace fs = std::filesystem;

namespace {

std::vector<std::string>& arguments_store() {
  static std::vector<std::string> arguments;
  return arguments;
}

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

error::Expected<void, std::string> refuse(const fs::path& path, std::string_view why) {
  return error::unexpected(fmt::format("refusing to restart from '{}': {}", path.native(), why));
}

// Owned by this user and, unless it is a link (whose mode means nothing),
// not writable by group or others.
error::Expected<void, std::string> check_owned(const fs::path& path, const struct stat& st) {
  if (st.st_uid != ::geteuid()) return refuse(path, "it does not belong to this user");
  if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refuse(path, "it is writable by group or others");
  }
  return {};
}

error::Expected<void, std::string> check_path(const fs::path& path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return refuse(path, os_text(errno));
  return check_owned(path, st);
}

// Every descriptor from 3 up, close-on-exec: the restarted image must not
// inherit sockets, the single-instance guard or the engine's files.
void close_on_exec_from_3() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: each open descriptor by itself.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (fd < 3 || fd == own) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

}  // namespace

void save_arguments(int argc, const char* const* argv) {
  auto& saved = arguments_store();
  saved.clear();
  for (int i = 1; i < argc; ++i) saved.emplace_back(argv[i]);
}

const std::vector<std::string>& saved_arguments() { return arguments_store(); }

error::Expected<void, std::string> check_update_root(const fs::path& start_path) {
  const fs::path current = start_path.parent_path();
  const fs::path root = current.parent_path();
  struct stat link {};
  const bool update_root = current.filename() == "current" && ::lstat(current.c_str(), &link) == 0 &&
                           S_ISLNK(link.st_mode) && fs::is_directory(root / "versions");
  if (!update_root) return {};
  if (auto ok = check_path(root, true); !ok) return ok;
  if (auto ok = check_owned(current, link); !ok) return ok;
  return check_path(current, true);
}

std::string restart(const fs::path& start_path, const std::vector<std::string>& arguments) {
  if (auto checked = check_update_root(start_path); !checked) return checked.error();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  close_on_exec_from_3();

  std::vector<char*> argv;
  std::string program = start_path.native();
  argv.push_back(program.data());
  std::vector<std::string> copies(arguments);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  // While an exec is under way the kernel refuses a new thread to every
  // thread that shares the exec's file-system context, and the web engine
  // ends the process when it cannot start one. With a context of its own
  // (the same root, directory and umask) the exec leaves the other threads
  // free to start threads until it ends them.
  ::unshare(CLONE_FS);
  ::execv(program.c_str(), argv.data());
  return fmt::format("Failed to run '{}': {}", program, os_text(errno));
}

}  // namespace brindle::desktop::restart
