#pragma once
// What earlier discovery passes verified of each running instance, so that a
// pass verifies again only what may have changed. An instance counts as
// unchanged when its marker still records the same instance, its leader has
// not exited since (its exit watch), the wall clock has not been stepped,
// and the sockets that serve its port (listeners, UDP) are the very ones of
// the verification: the full verification would then find what it found.
// Everything else is verified in full, reading the tables as before. Only
// for a system whose process table watches exits (the kernel's). Internal to
// the folder.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "reconciler/state/marker.hpp"
#include "utils/os/liveness.hpp"
#include "utils/os/socket_table.hpp"
#include "utils/os/system.hpp"

namespace brindle::reconciler::detail {

// The inodes of the listeners and UDP sockets on `port`, in table order.
std::vector<std::uint32_t> serving_sockets(const std::vector<utils::os::SocketEntry>& sockets, std::uint16_t port);

class KnownInstances {
 public:
  // For each of `markers`, whether its instance is known and unchanged. Reads
  // the listening sockets once when any such instance has a port, polls the
  // exit watches once, and checks that a static site's content is there.
  // Never waits on anything but those system calls.
  std::vector<bool> unchanged(const std::vector<const InstanceMarker*>& markers, const utils::os::System& system);

  // After a full verification found the instance of `marker` running, with
  // its leader and nothing else (not a group without its leader):
  // remembered with a new exit watch, unless none can be had.
  // `sockets`: the pass's socket table, when it was read. Reads /proc.
  void remember(const InstanceMarker& marker, const utils::os::System& system,
                const std::vector<utils::os::SocketEntry>* sockets);
  // Drops every instance not among `running`.
  template <class Map>
  void keep_only(const Map& running) {
    std::lock_guard lock(mutex_);
    std::erase_if(known_, [&](const auto& entry) { return !running.contains(entry.first); });
  }

 private:
  // What names the verified instance: a health record written since
  // changes none of it, a start does.
  struct Known {
    std::string service_type;
    std::optional<std::uint32_t> pid;
    std::optional<Timestamp> started_at;
    std::optional<StaticInfo> site;
    std::optional<std::uint16_t> port;
    std::shared_ptr<const utils::os::ExitWatch> watch;
    std::vector<std::uint32_t> serving;  // serving_sockets of the port at the verification

    static Known of(const InstanceMarker& marker);
    // Whether `marker` still records this instance: what of() would make of
    // it equals this, compared without making it.
    bool recorded_by(const InstanceMarker& marker) const;
  };

  std::mutex mutex_;
  std::unordered_map<std::string, Known> known_;
};

}  // namespace brindle::reconciler::detail
