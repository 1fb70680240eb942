/*
 * Turns inotify events on the services directory and the directories below it into the names whose
 * markers must be read again. watch_everything sets up the watches and rebuilds services_, the map
 * from watch descriptor to names; take_changes drains the queue and translates events back through
 * that map. Watches must be in place before the markers are read, so that a change during the
 * reading shows up in the next take_changes. The public methods hold mutex_ and call the _locked
 * ones, which expect it held.
 */
#include "reconciler/state/marker_watch.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "reconciler/state/marker_files.hpp"

namespace brindle::reconciler {
namespace {

// No IN_CREATE or IN_MODIFY for the marker: a file being written in place is
// read once it is closed, and the log files beside it, written all day, raise
// nothing.
constexpr std::uint32_t kServiceEvents =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kRootEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The kernel sends IN_IGNORED and IN_UNMOUNT unasked. After any of these the watch may no longer
// stand for the path it was set on.
constexpr std::uint32_t kGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

bool is_link(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

std::unique_ptr<MarkerWatch> MarkerWatch::open(std::filesystem::path services_dir) {
  utils::os::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return nullptr;
  return std::unique_ptr<MarkerWatch>(new MarkerWatch(std::move(services_dir), std::move(fd)));
}

MarkerWatch::Changes MarkerWatch::take_changes() {
  std::lock_guard lock(mutex_);
  return take_changes_locked();
}

bool MarkerWatch::watch_service(const std::string& name) {
  std::lock_guard lock(mutex_);
  return watch_service_locked(name);
}

MarkerWatch::Changes MarkerWatch::take_changes_locked() {
  Changes changes;
  alignas(inotify_event) std::array<char, 16 * 1024> buffer;
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN is the normal end, an empty queue. After another error events may be lost, so no
      // single name can be relied on.
      if (errno != EAGAIN) changes.everything = true;
      break;
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      inotify_event event;
      std::memcpy(&event, buffer.data() + at, sizeof event);
      // The kernel pads names with NULs and counts them in len: "web" arrives with len 16, so the
      // string stops at three characters while the step below skips all 16.
      const std::string name = event.len > 0 ? std::string(buffer.data() + at + sizeof event) : std::string();
      at += static_cast<ssize_t>(sizeof event + event.len);
      // Tested first because an overflow event carries descriptor -1, which is also root_ while
      // nothing is watched.
      if (event.mask & IN_Q_OVERFLOW) {
        changes.everything = true;
      } else if (event.wd == root_) {
        if (event.mask & kGone) {
          changes.everything = true;
        } else if (!name.empty()) {
          changes.names.insert(name);
        }
      } else if (auto it = services_.find(event.wd); it != services_.end()) {
        if ((event.mask & kGone) || name == kMarkerFileName) changes.names.insert(it->second.begin(), it->second.end());
        // IN_IGNORED is the last event of a descriptor, so its names go only after they were
        // reported.
        if (event.mask & IN_IGNORED) services_.erase(it);
      }
    }
  }
  if (changes.everything) changes.names.clear();
  return changes;
}

bool MarkerWatch::watch_everything() {
  std::lock_guard lock(mutex_);
  (void)take_changes_locked();
  services_.clear();
  root_ = ::inotify_add_watch(fd_.get(), services_dir_.c_str(), kRootEvents);
  if (root_ < 0) return false;
  utils::os::UniqueDir dir(::opendir(services_dir_.c_str()));
  if (!dir) return false;
  bool all = true;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) all = false;
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (!watch_service_locked(entry->d_name)) all = false;
  }
  return all;
}

bool MarkerWatch::watch_service_locked(const std::string& name) {
  const auto path = services_dir_ / name;
  const int wd = ::inotify_add_watch(fd_.get(), path.c_str(), kServiceEvents);
  if (wd < 0) {
    // A plain file, or nothing at all, is no service directory, and the
    // services directory's own watch reports it should one come. A link is
    // not: what it leads to may appear without a word.
    return (errno == ENOTDIR || errno == ENOENT) && !is_link(path);
  }
  // A directory reached by two names yields the same descriptor, so one event reports both.
  // Watching a name again must not list it twice.
  auto& names = services_[wd];
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  return true;
}

}  // namespace brindle::reconciler
