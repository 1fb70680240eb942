#pragma once
// An update root, the only installation that updates in place:
//   <root>/versions/<version>/   one application directory per version
//   <root>/current -> versions/<version>
//   <root>/staging/              0700, the packages being downloaded
// and the application is started as <root>/current/brindle-desktop.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "updater/error.hpp"

namespace brindle::desktop::updater {

inline constexpr std::string_view kProgramName = "brindle-desktop";

// "cannot update this installation in place: {start path}"
std::string cannot_update_in_place(const std::filesystem::path& start_path);

struct UpdateRoot {
  std::filesystem::path root;

  std::filesystem::path versions() const { return root / "versions"; }
  std::filesystem::path current() const { return root / "current"; }
  std::filesystem::path staging() const { return root / "staging"; }
};

// The root that `start_path` (the program as started, from the shell's
// start path) lies in: `<root>/current/brindle-desktop`, `current` a link
// and `<root>/versions` a directory.
UpdateResult<UpdateRoot> locate_update_root(const std::filesystem::path& start_path);

// The update root's lock (<root>/update.lock, flock): held while leftovers
// are removed and while a version is unpacked and taken into use, so that
// neither mistakes the other's work in progress for a leftover.
class UpdateRootLock {
 public:
  // Waits for the lock; fails when the lock file cannot be opened.
  static UpdateResult<UpdateRootLock> take(const UpdateRoot& root);

 private:
  explicit UpdateRootLock(int fd);
  struct Closer {
    void operator()(int* fd) const;
  };
  std::unique_ptr<int, Closer> fd_;
};

// What an interrupted update left, removed under the root's lock: staged
// packages that no process holds open (each one in use is locked by its
// holder), unfinished version directories (".<version>.tmp-…"), and the
// versions that are neither `current`, the version before it, nor
// `running_version`. Names that are not versions are left alone. Failures
// to remove are ignored: the next start tries again.
void remove_leftovers(const UpdateRoot& root, std::string_view running_version);

// The same at start-up, for the update root that `start_path` lies in
// (nothing outside an update root).
void remove_update_leftovers(const std::filesystem::path& start_path, std::string_view running_version);

// Unpacks the verified package (a .tar.gz of the application directory,
// whose name must end in ".tar.gz") into `versions/<version>`, refusing the
// whole package for an entry that would leave the tree; checks that it holds
// the program; syncs it; then points `current` at it in one rename. On
// failure `current` is as it was and no new version directory is left.
// `version` must be a semantic version (it names a directory).
UpdateResult<void> install_version(const UpdateRoot& root, std::string_view version,
                                   const std::filesystem::path& package);

}  // namespace brindle::desktop::updater
