#include "updater/install.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "error/error.hpp"
#include "utils/archive/archive.hpp"
#include "utils/os/unique_fd.hpp"
#include "utils/text/text.hpp"
#include "updater/error.hpp"
#include "updater/version.hpp"

namespace brindle::desktop::updater {

namespace fs = std::filesystem;

namespace {

UpdaterError install_failed(std::string_view what, const fs::path& path, int err) {
  return UpdaterError{fmt::format("{} '{}': {}", what, utils::utf8_lossy(path.native()), os_text(err))};
}

// The new tree's files and directories reach the disk before `current` names
// it: a crash in between must not leave a link to a half-written version.
UpdateResult<void> sync_tree(const fs::path& dir) {
  utils::os::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::syncfs(fd.get()) != 0) return error::unexpected(install_failed("Failed to sync", dir, errno));
  return {};
}

UpdateResult<void> sync_directory(const fs::path& dir) {
  utils::os::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return error::unexpected(install_failed("Failed to sync", dir, errno));
  return {};
}

bool is_program(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

// A new link beside `current`, renamed over it: at every moment `current`
// names either the old version or the new one.
UpdateResult<void> switch_current(const UpdateRoot& root, std::string_view version) {
  const fs::path link = root.root / fmt::format(".current-{}", utils::uuid_v4().substr(0, 8));
  const std::string target = fmt::format("versions/{}", version);
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    return error::unexpected(install_failed("Failed to create link", link, errno));
  }
  if (::rename(link.c_str(), root.current().c_str()) != 0) {
    const int err = errno;
    ::unlink(link.c_str());
    return error::unexpected(install_failed("Failed to switch", root.current(), err));
  }
  return {};
}

// Staged packages are locked by whoever holds them; one that can be locked
// here belongs to a process that is gone.
bool held_by_nobody(const fs::path& file) {
  utils::os::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

void UpdateRootLock::Closer::operator()(int* fd) const {
  ::close(*fd);
  delete fd;
}

UpdateRootLock::UpdateRootLock(int fd) : fd_(new int(fd)) {}

UpdateResult<UpdateRootLock> UpdateRootLock::take(const UpdateRoot& root) {
  const fs::path path = root.root / "update.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return error::unexpected(install_failed("Failed to open", path, errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return error::unexpected(install_failed("Failed to lock", path, err));
  }
  return UpdateRootLock(fd);
}

void remove_leftovers(const UpdateRoot& root, std::string_view running_version) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root.staging(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("update-") && name.ends_with(".tar.gz") && entry.is_regular_file(ec) &&
        held_by_nobody(entry.path())) {
      fs::remove(entry.path(), ec);
    }
  }
  std::string current_version;
  if (auto target = fs::read_symlink(root.current(), ec); !ec) current_version = target.filename().string();
  const auto current = parse_semantic_version(current_version);
  // The newest version older than `current`: the one to go back to.
  std::optional<SemanticVersion> before;
  std::string before_name;
  std::vector<std::pair<fs::path, SemanticVersion>> versions;
  for (const auto& entry : fs::directory_iterator(root.versions(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".") && name.find(".tmp-") != std::string::npos) {
      fs::remove_all(entry.path(), ec);
      continue;
    }
    auto version = parse_semantic_version(name);
    if (!version) continue;
    versions.emplace_back(entry.path(), *version);
    if (current && is_newer(*current, *version) && (!before || is_newer(*version, *before))) {
      before = *version;
      before_name = name;
    }
  }
  // Without a readable `current` nothing tells which versions are in use.
  if (!current) return;
  for (const auto& [path, version] : versions) {
    const std::string name = path.filename().string();
    if (name == current_version || name == before_name || name == running_version) continue;
    fs::remove_all(path, ec);
  }
}

void remove_update_leftovers(const fs::path& start_path, std::string_view running_version) {
  auto root = locate_update_root(start_path);
  if (!root) return;
  auto lock = UpdateRootLock::take(*root);
  if (lock) remove_leftovers(*root, running_version);
}

std::string cannot_update_in_place(const fs::path& start_path) {
  return fmt::format("cannot update this installation in place: {}", utils::utf8_lossy(start_path.native()));
}

UpdateResult<UpdateRoot> locate_update_root(const fs::path& start_path) {
  const fs::path current = start_path.parent_path();
  std::error_code ec;
  const bool layout = start_path.filename() == kProgramName && current.filename() == "current" &&
                      fs::is_symlink(fs::symlink_status(current, ec)) &&
                      fs::is_directory(fs::status(current.parent_path() / "versions", ec));
  if (!layout) return update_failure(cannot_update_in_place(start_path));
  return UpdateRoot{current.parent_path()};
}

UpdateResult<void> install_version(const UpdateRoot& root, std::string_view version, const fs::path& package) {
  if (!parse_semantic_version(version)) return update_failure(fmt::format("invalid version '{}'", version));
  auto lock = UpdateRootLock::take(root);
  if (!lock) return error::unexpected(std::move(lock).error());
  const fs::path destination = root.versions() / std::string(version);
  std::error_code ec;
  // The same version unpacked by an earlier update (or one running beside
  // this one) was verified the same way: it is used as it is.
  const bool existed = fs::exists(fs::symlink_status(destination, ec));
  if (!existed) {
    auto unpacked = reconciler::extract_archive(package, package.filename().native(), destination,
                                                reconciler::UnsafeEntries::Refuse);
    if (!unpacked) return update_failure(unpacked.error().message());
  }
  // Removes a version directory made here that is not taken into use.
  auto discard = [&] {
    if (!existed) fs::remove_all(destination, ec);
  };
  if (!is_program(destination / kProgramName)) {
    discard();
    return update_failure(fmt::format("the update package holds no {}", kProgramName));
  }
  // The unpacked tree's top is made with the process umask; the restart
  // refuses a version directory that others may write to.
  if (::chmod(destination.c_str(), 0755) != 0) {
    auto failed = install_failed("Failed to set the mode of", destination, errno);
    discard();
    return error::unexpected(std::move(failed));
  }
  if (auto synced = sync_tree(destination); !synced) {
    discard();
    return synced;
  }
  if (auto switched = switch_current(root, version); !switched) {
    discard();
    return switched;
  }
  // `current` names the new version from here on, whatever this reports.
  return sync_directory(root.root);
}

}  // namespace brindle::desktop::updater
