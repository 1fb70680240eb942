#include "utils/os/subreaper.hpp"

#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "utils/os/spawn.hpp"

namespace brindle::utils::os {

utils::Timestamp precise_start(const ProcessEntry& entry) {
  timespec wall{};
  timespec boot{};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  const auto wall_minus_boot =
      std::chrono::seconds(wall.tv_sec - boot.tv_sec) + std::chrono::nanoseconds(wall.tv_nsec - boot.tv_nsec);
  const long hz = ::sysconf(_SC_CLK_TCK);
  const auto after_boot = std::chrono::nanoseconds(static_cast<std::int64_t>(entry.start_time) * (1'000'000'000 / (hz > 0 ? hz : 100)));
  return utils::Timestamp(std::chrono::duration_cast<utils::Timestamp::duration>(wall_minus_boot + after_boot));
}

IoResult<void> become_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return unexpected(error::IoError::from_errno(errno));
  return {};
}

bool is_subreaper() {
  int value = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &value, 0, 0, 0) == 0 && value != 0;
}

bool is_orphan_of(const ProcessEntry& entry, EngineIdentity engine) {
  if (entry.ppid != engine.pid || entry.pid == engine.pid) return false;
  if (entry.session != engine.session) return true;
  return entry.pgrp != entry.pid && entry.pgrp != engine.pgrp;
}

std::vector<ProcessEntry> orphans_in(const ProcessSnapshot& table, EngineIdentity engine) {
  std::vector<ProcessEntry> orphans;
  for (const auto& entry : table.entries()) {
    if (!entry.is_zombie() && is_orphan_of(entry, engine)) orphans.push_back(entry);
  }
  return orphans;
}

std::vector<pid_t> lineage_in(const ProcessSnapshot& table, const std::vector<pid_t>& roots) {
  std::vector<pid_t> found;
  std::unordered_set<pid_t> seen;
  for (pid_t root : roots) {
    const auto* entry = table.find(root);
    if (entry && !entry->is_zombie() && seen.insert(root).second) found.push_back(root);
  }
  // Breadth first over the parent links; `found` grows as it is walked.
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (pid_t child : table.children_of(found[i])) {
      const auto* entry = table.find(child);
      if (entry && !entry->is_zombie() && seen.insert(child).second) found.push_back(child);
    }
  }
  return found;
}

std::size_t reap_ended_orphans(const ProcessSnapshot& table, EngineIdentity engine) {
  std::size_t reaped = 0;
  for (const auto& entry : table.entries()) {
    if (!entry.is_zombie() || !is_orphan_of(entry, engine)) continue;
    if (auto status = try_reap(entry.pid); status && *status) ++reaped;
  }
  return reaped;
}

}  // namespace brindle::utils::os
