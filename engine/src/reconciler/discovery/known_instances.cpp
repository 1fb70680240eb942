/*
 * Lets a discovery pass skip the full verification of instances whose state still matches what was
 * stored about them. A pass first hands its markers to unchanged(), which matches them against the
 * stored records and then tests exit watches, sockets and site content in turn. Each test can only
 * drop a candidate, and a dropped one is simply verified in full. remember() stores the record the
 * next pass compares with. The mutex guards the map alone; system calls run outside it, on copies.
 */
#include "reconciler/discovery/known_instances.hpp"

#include <sys/stat.h>

namespace brindle::reconciler::detail {
namespace {

bool path_reachable(const std::filesystem::path& path) {
  // stat follows symbolic links, so a link whose target is gone counts as unreachable.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

KnownInstances::Known KnownInstances::Known::of(const InstanceMarker& marker) {
  Known known;
  known.service_type = marker.service_type;
  if (marker.process) {
    known.pid = marker.process->pid;
    known.started_at = marker.process->started_at;
    known.port = marker.process->port;
  }
  if (marker.static_info) {
    known.site = marker.static_info;
    // Overrides a port taken from the process; recorded_by() keeps the same precedence.
    known.port = marker.static_info->port;
  }
  return known;
}

// Must compare every field that of() fills. The watch and the serving inodes are left out because
// they come from the system, not from a marker.
bool KnownInstances::Known::recorded_by(const InstanceMarker& marker) const {
  decltype(pid) marker_pid;
  decltype(started_at) marker_started_at;
  decltype(port) marker_port;
  if (marker.process) {
    marker_pid = marker.process->pid;
    marker_started_at = marker.process->started_at;
    marker_port = marker.process->port;
  }
  if (marker.static_info) marker_port = marker.static_info->port;
  return service_type == marker.service_type && pid == marker_pid && started_at == marker_started_at &&
         site == marker.static_info && port == marker_port;
}

std::vector<std::uint32_t> serving_sockets(const std::vector<utils::os::SocketEntry>& sockets, std::uint16_t port) {
  std::vector<std::uint32_t> inodes;
  for (const auto& s : sockets) {
    if (s.local_port == port && s.inode != 0 && utils::os::is_listening(s)) inodes.push_back(s.inode);
  }
  return inodes;
}

std::vector<bool> KnownInstances::unchanged(const std::vector<const InstanceMarker*>& markers,
                                            const utils::os::System& system) {
  std::vector<bool> out(markers.size(), false);
  if (!system.processes->watches_exits()) return out;
  struct Candidate {
    std::size_t index;
    Known known;
  };
  std::vector<Candidate> candidates;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < markers.size(); ++i) {
      auto it = known_.find(markers[i]->service_name);
      if (it != known_.end() && it->second.recorded_by(*markers[i])) {
        // The copy shares ownership of the watch, so the raw pointers gathered below stay valid
        // even if the map entry is erased after the lock is released.
        candidates.push_back({i, it->second});
      }
    }
  }
  if (candidates.empty()) return out;

  std::vector<const utils::os::ExitWatch*> watches;
  for (const auto& c : candidates) {
    if (c.known.watch) watches.push_back(c.known.watch.get());
  }
  const auto ended = utils::os::exited(watches);
  std::vector<Candidate> alive;
  std::size_t w = 0;
  for (auto& c : candidates) {
    if (c.known.watch) {
      // The results line up with the watches, not with the candidates: if the second of three has
      // no watch, ended[1] belongs to the third.
      const bool gone = ended[w++];
      if (gone || !c.known.watch->clock_steady()) continue;
    }
    alive.push_back(std::move(c));
  }

  // The serving sockets of every port at once, in table order: one walk of
  // the table, not one per instance.
  std::optional<std::unordered_map<std::uint16_t, std::vector<std::uint32_t>>> serving_of;
  for (const auto& c : alive) {
    if (!c.known.port) continue;
    // Unreadable: nothing counts as unchanged, the full verification judges.
    if (auto read = system.sockets->list_listening()) {
      auto& ports = serving_of.emplace();
      for (const auto& socket : *read) {
        if (socket.inode != 0 && utils::os::is_listening(socket)) ports[socket.local_port].push_back(socket.inode);
      }
    }
    break;
  }
  static const std::vector<std::uint32_t> kNone;
  for (const auto& c : alive) {
    if (c.known.port) {
      if (!serving_of) continue;
      const auto it = serving_of->find(*c.known.port);
      // Order and count matter: a remembered [41, 57] differs from [57, 41] and from [41]. A port
      // nothing serves matches only an empty remembered list.
      if ((it == serving_of->end() ? kNone : it->second) != c.known.serving) continue;
    }
    if (c.known.site && !path_reachable(c.known.site->extracted_path)) continue;
    out[c.index] = true;
  }
  return out;
}

void KnownInstances::remember(const InstanceMarker& marker, const utils::os::System& system,
                              const std::vector<utils::os::SocketEntry>* sockets) {
  if (!system.processes->watches_exits()) return;
  Known known = Known::of(marker);
  bool usable = true;
  if (known.port) {
    if (sockets) {
      known.serving = serving_sockets(*sockets, *known.port);
    } else {
      // Without a socket table there is no list for a later pass to compare with.
      usable = false;
    }
  }
  if (marker.process && usable) {
    auto watch = utils::os::ExitWatch::open(system, marker.process->pid, marker.process->started_at);
    if (watch) {
      known.watch = std::make_shared<const utils::os::ExitWatch>(std::move(*watch));
    } else {
      usable = false;
    }
  } else if (marker.static_info) {
    // A site runs while something serves its port; a port held only by a
    // connection is left to the full verification each time.
    usable = usable && !known.serving.empty();
  } else {
    usable = false;
  }
  std::lock_guard lock(mutex_);
  if (usable) {
    known_.insert_or_assign(marker.service_name, std::move(known));
  } else {
    // An earlier record under this name must not outlive a verification that could not be
    // remembered.
    known_.erase(marker.service_name);
  }
}

}  // namespace brindle::reconciler::detail
