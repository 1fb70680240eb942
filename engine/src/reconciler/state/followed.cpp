#include "reconciler/state/followed.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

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

// The orphan's working directory, which it inherits from the program that
// started it unless it moved: a service's program starts in its service's
// own directory, where its log files are.
std::optional<std::filesystem::path> cwd_of(pid_t pid) {
  std::array<char, 4096> target{};
  const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
  if (n <= 0) return std::nullopt;
  return std::filesystem::path(std::string(target.data(), static_cast<std::size_t>(n)));
}

bool lies_within(const std::filesystem::path& path, const std::filesystem::path& dir) {
  const auto rel = path.lexically_normal().lexically_relative(dir.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

// How far an orphan's start may lie outside its leader's life: the marker's
// start is taken just after the spawn, the end when the reaper collected it,
// and the kernel counts starts in ticks of 10 ms.
constexpr std::chrono::milliseconds kLifeSlack{30};

OrphanClaims claim_orphans(const utils::os::System& system, const std::vector<const InstanceMarker*>& markers,
                           const std::unordered_map<std::string, Timestamp>& ended_at,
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
  // Each orphan goes to the one candidate whose leader lived when it
  // started (a crash loop's short lives beside a daemonizer rarely cover
  // its start); with none it is no candidate's, with two it is unproven.
  std::unordered_map<std::string, std::vector<pid_t>> roots;
  for (const auto& orphan : utils::os::orphans_in(*table, system.engine)) {
    const bool known = std::any_of(markers.begin(), markers.end(),
                                   [&orphan](const InstanceMarker* m) { return follows(*m, orphan.pid); });
    if (known) continue;
    const auto started = utils::os::precise_start(orphan);
    std::vector<const InstanceMarker*> lived;
    for (const InstanceMarker* m : candidates) {
      const auto end = ended_at.find(m->service_name);
      if (started + kLifeSlack < m->process->started_at) continue;
      if (end != ended_at.end() && started > end->second + kLifeSlack) continue;
      lived.push_back(m);
    }
    // Started at the same moment (one cycle starts them all): the one whose
    // directory the orphan still works in.
    if (lived.size() > 1) {
      if (const auto cwd = cwd_of(orphan.pid)) {
        auto within = lived;
        std::erase_if(within, [&cwd](const InstanceMarker* m) {
          return !lies_within(*cwd, m->process->stdout_path.parent_path());
        });
        if (within.size() == 1) lived = std::move(within);
      }
    }
    if (lived.size() == 1) roots[lived.front()->service_name].push_back(orphan.pid);
    if (lived.size() > 1) {
      for (const InstanceMarker* m : lived) claims.unproven.insert(m->service_name);
    }
  }
  for (auto& [name, pids] : roots) {
    if (claims.unproven.contains(name)) continue;
    auto found = with_starts(system, utils::os::lineage_in(*table, pids));
    if (!found.empty()) claims.claimed.emplace(name, std::move(found));
  }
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

std::vector<FollowedProcess> marked_alive(const utils::os::System& system, const ProcessInfo& process,
                                          const utils::os::ProcessSnapshot& table) {
  if (!process.mark || process.mark->empty()) return {};
  const auto engine_uid = system.processes->real_uid(system.engine.pid);
  if (!engine_uid) return {};
  const std::string entry = fmt::format("{}={}", kInstanceMarkVariable, *process.mark);
  std::vector<pid_t> roots;
  for (const auto& e : table.entries()) {
    if (e.is_zombie() || e.pgrp == static_cast<pid_t>(process.pid)) continue;
    if (utils::os::is_protected_pid(e.pid, system.engine)) continue;
    // Started before the instance: not of it, whatever it carries. Only
    // these few environments are read.
    if (utils::os::precise_start(e) + utils::os::kStartTimeTolerance < process.started_at) continue;
    auto environ = system.processes->environment(e.pid);
    if (!environ || !utils::os::environment_holds(*environ, entry)) continue;
    auto uid = system.processes->real_uid(e.pid);
    if (!uid || *uid != *engine_uid) continue;
    roots.push_back(e.pid);
  }
  return with_starts(system, utils::os::lineage_in(table, roots));
}

}  // namespace brindle::reconciler::detail
