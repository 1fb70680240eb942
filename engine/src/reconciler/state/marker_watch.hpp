#pragma once
// What the kernel (inotify) reports of changes to the markers below the
// services directory, so that a listing reads again only the markers that
// changed instead of every marker on every cycle. A marker's own events
// (written by rename or closed after writing, removed, moved, its mode
// changed) and the service directories' (created, removed, renamed) count;
// the service's log files beside its marker do not. Internal to the store.
// Thread-safe: a listing whose wait was given up leaves its blocking part
// running beside the next listing, or after the store has gone (that part
// shares the watch).
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/os/unique_fd.hpp"

namespace brindle::reconciler {

class MarkerWatch {
 public:
  // Null when the system gives no inotify instance (the limit of instances
  // reached, out of descriptors): every listing then reads every marker.
  static std::unique_ptr<MarkerWatch> open(std::filesystem::path services_dir);

  struct Changes {
    // The directory itself went, or the kernel dropped events: nothing can
    // be told apart, everything is read again.
    bool everything = false;
    std::set<std::string> names;  // service directories whose marker may differ
  };
  // The changes reported since the last call. Never waits.
  Changes take_changes();

  // Before a listing of the whole directory: drops what was reported so far
  // and watches the directory and each service directory in it. False when
  // any of them could not be watched (it is missing, a link to something not
  // there yet, the limit of watches reached): such a listing tells nothing
  // about the next one. Blocks (lists the directory).
  bool watch_everything();
  // Before one service's marker is read again. False as above; a name that
  // is no directory (a plain file) needs no watch. Blocks briefly.
  bool watch_service(const std::string& name);

 private:
  MarkerWatch(std::filesystem::path services_dir, utils::os::UniqueFd fd)
      : services_dir_(std::move(services_dir)), fd_(std::move(fd)) {}

  Changes take_changes_locked();
  bool watch_service_locked(const std::string& name);

  std::mutex mutex_;
  std::filesystem::path services_dir_;
  utils::os::UniqueFd fd_;
  int root_ = -1;
  // Several names may lead to one directory (links).
  std::unordered_map<int, std::vector<std::string>> services_;
};

}  // namespace brindle::reconciler
