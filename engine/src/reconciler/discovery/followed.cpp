#include "reconciler/discovery/followed.hpp"

#include <algorithm>
#include <optional>

#include "utils/os/identity.hpp"
#include "utils/os/subreaper.hpp"

namespace brindle::reconciler::detail {
namespace {

bool follows(const InstanceMarker& marker, pid_t pid) {
  if (!marker.process) return false;
  const auto& followed = marker.process->followed;
  return std::any_of(followed.begin(), followed.end(),
                     [pid](const FollowedProcess& f) { return f.pid == static_cast<std::uint32_t>(pid); });
}

// Each of `pids` with its start, those whose start cannot be read left out
// (they ended meanwhile).
std::vector<FollowedProcess> with_starts(const utils::os::System& system, const std::vector<pid_t>& pids) {
  std::vector<FollowedProcess> out;
  for (pid_t pid : pids) {
    if (auto started = system.processes->start_time(pid)) out.push_back({static_cast<std::uint32_t>(pid), *started});
  }
  return out;
}

}  // namespace

OrphanClaims claim_orphans(const utils::os::System& system, const std::vector<const InstanceMarker*>& markers,
                           const utils::os::ProcessSnapshot* table) {
  OrphanClaims claims;
  // Only this engine's own services can have left orphans with it: what an
  // earlier engine started went to that engine's subreaper, or to init. And
  // only one whose leader has ended: while it runs, its orphans' ancestry is
  // no proof either way.
  const auto engine_start = system.processes->start_time(system.engine.pid);
  if (!engine_start) return claims;
  std::vector<const InstanceMarker*> candidates;
  for (const InstanceMarker* m : markers) {
    if (!m->is_binary() || m->process->started_at + utils::os::kStartTimeTolerance < *engine_start) continue;
    if (system.identify(m->process->pid, m->process->started_at).identity != utils::os::Identity::Gone) continue;
    candidates.push_back(m);
  }
  if (candidates.empty()) return claims;

  std::optional<utils::os::ProcessSnapshot> fresh;
  if (!table) {
    auto taken = system.processes->snapshot();
    if (!taken) return claims;
    fresh = std::move(taken).value();
    table = &*fresh;
  }
  utils::os::reap_ended_orphans(*table, system.engine);
  std::vector<pid_t> roots;
  for (const auto& orphan : utils::os::orphans_in(*table, system.engine)) {
    const bool known = std::any_of(markers.begin(), markers.end(),
                                   [&orphan](const InstanceMarker* m) { return follows(*m, orphan.pid); });
    if (known) continue;
    auto started = system.processes->start_time(orphan.pid);
    if (!started) continue;
    // One that started before every candidate cannot be any of theirs.
    const bool possible = std::any_of(candidates.begin(), candidates.end(), [&](const InstanceMarker* m) {
      return *started + utils::os::kStartTimeTolerance >= m->process->started_at;
    });
    if (possible) roots.push_back(orphan.pid);
  }
  if (roots.empty()) return claims;
  if (candidates.size() > 1) {
    for (const InstanceMarker* m : candidates) claims.unproven.insert(m->service_name);
    return claims;
  }
  auto found = with_starts(system, utils::os::lineage_in(*table, roots));
  if (!found.empty()) claims.claimed.emplace(candidates.front()->service_name, std::move(found));
  return claims;
}

std::vector<FollowedProcess> followed_alive(const utils::os::System& system,
                                            const std::vector<FollowedProcess>& followed,
                                            const utils::os::ProcessSnapshot& table) {
  std::vector<pid_t> roots;
  for (const auto& f : followed) {
    if (f.pid == 0 || f.pid > utils::os::kMaxPid || utils::os::is_protected_pid(f.pid, system.engine)) continue;
    const auto* entry = table.find(static_cast<pid_t>(f.pid));
    if (!entry || entry->is_zombie()) continue;
    auto started = system.processes->start_time(static_cast<pid_t>(f.pid));
    if (started && utils::os::start_times_match(*started, f.started_at)) roots.push_back(static_cast<pid_t>(f.pid));
  }
  return with_starts(system, utils::os::lineage_in(table, roots));
}

}  // namespace brindle::reconciler::detail
