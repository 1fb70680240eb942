/*
 * Picks the instance directory from the environment and the state of the file system, creating
 * nothing itself. Both public functions repeat the same checks, so their answers agree as long as
 * nothing changes between the calls.
 */
#include "shell/instance_directory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace brindle::desktop::shell {
namespace {

std::filesystem::path temporary_instance_directory(std::string_view identifier) {
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec || temp.empty()) temp = "/tmp";
  return temp / (std::string(identifier) + "-" + std::to_string(::getuid()));
}

// Absent (this user makes it), or already this user's own with mode 0700.
bool usable(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat judges a symbolic link itself, so a link to a directory is refused. Errors other than
  // ENOENT also refuse the path.
  if (::lstat(dir.c_str(), &st) != 0) return errno == ENOENT;
  // The mask includes the set-id and sticky bits, so 01700 is refused as well.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}

// Without an absolute HOME the result is "/.cache".
std::filesystem::path cache_directory() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache != nullptr && cache[0] == '/') return cache;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr && home[0] == '/' ? home : "/") / ".cache";
}

}  // namespace

std::filesystem::path instance_directory(std::string_view identifier) {
  // A relative value would name a directory below wherever the program runs.
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir != nullptr && runtime_dir[0] == '/') return std::filesystem::path(runtime_dir) / identifier;
  auto temp = temporary_instance_directory(identifier);
  if (usable(temp)) return temp;
  return cache_directory() / (std::string(identifier) + "-instance");
}

// Empty when the runtime directory is used or the temporary one is usable.
std::optional<std::filesystem::path> avoided_instance_directory(std::string_view identifier) {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir != nullptr && runtime_dir[0] == '/') return std::nullopt;
  auto temp = temporary_instance_directory(identifier);
  if (usable(temp)) return std::nullopt;
  return temp;
}

}  // namespace brindle::desktop::shell
