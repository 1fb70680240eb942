// The stop of one service and the restart: process-group termination, the
// static server's shutdown, the wait for the port and the marker's removal.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <utility>

#include "reconciler/controller/child_tasks.hpp"
#include "reconciler/controller/controller.hpp"
#include "reconciler/state/followed.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "utils/text/duration.hpp"
#include "utils/text/time.hpp"
#include "utils/log/log.hpp"
#include "utils/os/liveness.hpp"
#include "utils/os/subreaper.hpp"

namespace brindle::reconciler {
namespace {

using namespace std::chrono_literals;
using utils::format_duration;
using utils::os::Liveness;

constexpr std::chrono::milliseconds kProbeInterval{500};
constexpr int kForcedProbes = 20;
constexpr std::chrono::milliseconds kPortPollInterval{100};
// Neither is configurable: a stop must end within known bounds.
constexpr std::chrono::seconds kStaticJoinLimit{5};
constexpr std::chrono::seconds kPortReleaseLimit{5};

bool is_esrch(const utils::os::SignalResult& r) { return !r && r.error().code == ESRCH; }

// What answers the group probe after SIGKILL may be only exited members
// that nobody has reaped yet; those count as ended. Without a process table
// only the leader can be judged, by the zombie check's own means.
bool group_is_only_zombies(const utils::os::System& system, pid_t pgid) {
  auto snapshot = system.processes->snapshot();
  if (!snapshot) return system.zombies->is_zombie(pgid);
  // Members that left between the probe and the walk have ended too.
  return std::all_of(snapshot->entries().begin(), snapshot->entries().end(),
                     [pgid](const utils::os::ProcessEntry& e) { return e.pgrp != pgid || e.is_zombie(); });
}

// In the grace phase a group is over once the table shows members of it and
// all of them are zombies: ended processes whose parent has not reaped them,
// and may never (a PID 1 that does not reap). A table that shows none of it,
// or cannot be read, proves nothing yet: the next probe tells.
bool group_ended_as_zombies(const utils::os::System& system, pid_t pgid) {
  // The leader alone first: while it runs, as it mostly does here, one small
  // read settles it without a walk of the table.
  if (auto leader = system.processes->entry(pgid); leader && !leader->is_zombie()) return false;
  auto snapshot = system.processes->snapshot();
  if (!snapshot) return false;
  bool any = false;
  for (const auto& e : snapshot->entries()) {
    if (e.pgrp != pgid) continue;
    if (!e.is_zombie()) return false;
    any = true;
  }
  return any;
}

// The live processes of what the service left outside its group: each
// recorded one that is still the process recorded (its start), and all
// their descendants. Keyed by their start in clock ticks, so that a PID
// given out again during the stop counts as ended. The engine's orphans
// that ended meanwhile are reaped on the way.
using LiveLineage = std::vector<std::pair<pid_t, std::uint64_t>>;

LiveLineage live_lineage(const utils::os::System& system, const std::vector<FollowedProcess>& followed,
                         const LiveLineage* known) {
  LiveLineage live;
  auto snapshot = system.processes->snapshot();
  if (!snapshot) return known ? *known : live;
  utils::os::reap_ended_orphans(*snapshot, system.engine);
  std::vector<pid_t> roots;
  if (known) {
    for (const auto& [pid, ticks] : *known) {
      const auto* e = snapshot->find(pid);
      if (e && !e->is_zombie() && e->start_time == ticks) roots.push_back(pid);
    }
  } else {
    for (const auto& f : followed) {
      const auto pid = static_cast<pid_t>(f.pid);
      if (utils::os::is_protected_pid(f.pid, system.engine)) continue;
      auto started = system.processes->start_time(pid);
      if (started && utils::os::start_times_match(*started, f.started_at)) roots.push_back(pid);
    }
  }
  for (pid_t pid : utils::os::lineage_in(*snapshot, roots)) live.emplace_back(pid, snapshot->find(pid)->start_time);
  return live;
}

// The ones not yet seen; what was seen before keeps its place.
void merge_lineage(LiveLineage& into, const LiveLineage& found) {
  for (const auto& member : found) {
    if (std::find(into.begin(), into.end(), member) == into.end()) into.push_back(member);
  }
}

// The stop's guard: a recorded PID is signalled only while something of the
// instance the marker recorded still runs (utils::os::check_instance): its
// leader, or members of its group that are provably its own once the leader
// has ended. A judgement the system refused (out of descriptors, say) fails
// the stop: the instance may run, and only its marker stops the next engine
// from starting a second copy. Anything else counts as an ended instance.
// Protected PIDs pass on to stop_process, which refuses them itself.
Result<bool> may_signal_recorded(const utils::os::System& system, const std::string& name,
                                 const ProcessInfo& process) {
  const std::uint32_t pid = process.pid;
  if (utils::os::is_protected_pid(pid, system.engine)) return true;
  const auto check = utils::os::check_instance(system, pid, process.started_at);
  switch (check.liveness) {
    case utils::os::InstanceLiveness::Unknown:
      return unexpected(BrindleError::service(name, fmt::format(kProcessUnjudged, pid, check.failure->to_string())));
    case utils::os::InstanceLiveness::Alive:
      return true;
    case utils::os::InstanceLiveness::AliveWithoutLeader:
      log::warn(kControllerTarget, "Process group {} of service '{}' outlived its leader; ending its {} remaining processes",
                pid, name, check.members.size());
      return true;
    case utils::os::InstanceLiveness::Ended:
      break;
  }
  if (check.stranger_group) {
    // A marker from before this boot, or members older than the record: the
    // group under this number is not the one the engine started.
    log::warn(kControllerTarget,
              "Process group {} is not the group of service '{}' started at {}; not signalling it", pid, name,
              utils::format_rfc3339(process.started_at));
    return false;
  }
  if (check.leader.identity == utils::os::Identity::Gone) {
    log::debug(kControllerTarget, "Process group {} already dead", pid);
    return false;
  }
  log::warn(kControllerTarget, "PID {} of service '{}' is not the process started at {} ({}); not signalling it", pid,
            name, utils::format_rfc3339(process.started_at),
            check.leader.started_at ? "it started at " + utils::format_rfc3339(*check.leader.started_at)
                                    : std::string("start unknown"));
  return false;
}

}  // namespace

std::chrono::nanoseconds effective_shutdown_timeout(std::chrono::nanoseconds service_timeout,
                                                    std::chrono::nanoseconds forced_timeout) {
  return std::min(service_timeout, forced_timeout);
}

std::uint64_t grace_probe_count(std::chrono::nanoseconds timeout) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  if (ms <= 0) return 1;
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(ms) / 500);
}

runtime::Task<Result<void>> ServiceController::stop_process(std::string service_name, std::uint32_t pid,
                                                            std::chrono::nanoseconds timeout) const {
  log::info(kControllerTarget, "Stopping service '{}' (PID {}, PGID {}) with timeout {}", service_name, pid, pid,
            format_duration(timeout));
  // A group signal to 0, 1 or the engine's own PID or group would reach the
  // engine or every process; a recorded PID above 2^31-1 would wrap. Such a
  // PID cannot be a child the engine started, so its instance counts as gone.
  if (utils::os::is_protected_pid(pid, system_.engine)) {
    log::warn(kControllerTarget, "Refusing to signal protected PID {} for service '{}'", pid, service_name);
    co_return Result<void>{};
  }
  auto& signaller = *system_.signaller;

  auto term = signaller.signal_group(pid, SIGTERM);
  if (term) {
    log::debug(kControllerTarget, "Sent SIGTERM to process group {}", pid);
  } else if (term.error().code == ESRCH) {
    log::debug(kControllerTarget, "Process group {} already dead", pid);
    co_return Result<void>{};
  } else {
    log::warn(kControllerTarget, "Failed to send SIGTERM to process group {}: {}", pid, term.error().to_string());
  }

  // The whole group is probed, not only its leader: a member that ignores
  // SIGTERM outlives a leader that obeys it, and must get SIGKILL too. No
  // zombie test here: an exited leader that its parent has not reaped yet
  // still counts as running until SIGKILL.
  const std::uint64_t grace = grace_probe_count(timeout);
  for (std::uint64_t i = 1; i <= grace; ++i) {
    co_await runtime::sleep_for(kProbeInterval);
    const auto probe = signaller.probe_group(pid);
    if (probe.liveness == Liveness::Gone) {
      log::debug(kControllerTarget, "Process group {} terminated gracefully after {} iterations", pid, i);
      co_return Result<void>{};
    }
    if (probe.liveness != Liveness::Alive) continue;
    // An ended process that nobody reaps still answers signal 0; waiting on
    // it would wait out the whole grace period for nothing.
    auto ask = [system = system_, pid] { return group_ended_as_zombies(system, static_cast<pid_t>(pid)); };
    const bool only_zombies = co_await runtime::run_blocking(ask);
    if (only_zombies) {
      log::debug(kControllerTarget, fmt::runtime(kZombieGroupEnded), pid, i);
      co_return Result<void>{};
    }
  }
  // A group we may not probe (another user's) is left alone.
  if (signaller.probe_group(pid).liveness != Liveness::Alive) co_return Result<void>{};
  log::warn(kControllerTarget, fmt::runtime(kNotGraceful), pid);

  auto kill = signaller.signal_group(pid, SIGKILL);
  if (!kill && !is_esrch(kill)) {
    log::warn(kControllerTarget, "Failed to SIGKILL process group {}: {}", pid, kill.error().to_string());
  }

  for (int j = 1; j <= kForcedProbes; ++j) {
    co_await runtime::sleep_for(kProbeInterval);
    const auto probe = signaller.probe_group(pid);
    if (probe.liveness == Liveness::Gone) {
      log::debug(kControllerTarget, "Process {} confirmed dead and reaped after SIGKILL (iteration {})", pid, j);
      co_return Result<void>{};
    }
    if (probe.liveness != Liveness::Alive) continue;
    // The check walks /proc and may run ps and wait for it: off the worker.
    auto ask = [system = system_, pid] { return group_is_only_zombies(system, static_cast<pid_t>(pid)); };
    const bool zombie = co_await runtime::run_blocking(ask);
    if (zombie) {
      log::debug(kControllerTarget, "Process {} is zombie (waiting to be reaped) - considered dead (iteration {})", pid,
                 j);
      co_return Result<void>{};
    }
  }
  log::warn(kControllerTarget, "Process {} survived SIGKILL after 10 seconds - may be in zombie/uninterruptible state",
            pid);
  co_return unexpected(BrindleError::service_control(fmt::format(
      "Process {} failed to die after SIGKILL (10s timeout). Process may be in zombie/uninterruptible state.", pid)));
}

runtime::Task<Result<void>> ServiceController::stop_followed(std::string service_name,
                                                             std::vector<FollowedProcess> followed,
                                                             std::chrono::nanoseconds timeout) const {
  auto& signaller = *system_.signaller;
  auto look = [system = system_, followed](const LiveLineage* known) { return live_lineage(system, followed, known); };
  auto first_look = [look] { return look(nullptr); };
  LiveLineage live = co_await runtime::run_blocking(first_look);
  if (live.empty()) co_return Result<void>{};
  log::info(kControllerTarget, fmt::runtime(kStoppingFollowed), live.size(), service_name);
  // Each one by itself: they lead groups and sessions of their own that
  // hold nothing but theirs, yet a group signal would reach whatever joined
  // them since. A descendant that appears meanwhile gets SIGTERM too.
  auto send = [&signaller](int sig, const LiveLineage& to) {
    for (const auto& member : to) (void)signaller.signal_process(member.first, sig);
  };
  send(SIGTERM, live);
  LiveLineage signalled = live;
  const std::uint64_t grace = grace_probe_count(timeout);
  for (std::uint64_t i = 1; i <= grace; ++i) {
    co_await runtime::sleep_for(kProbeInterval);
    auto again = [look, live] { return look(&live); };
    LiveLineage now = co_await runtime::run_blocking(again);
    if (now.empty()) {
      log::debug(kControllerTarget, fmt::runtime(kFollowedEnded), service_name, i);
      co_return Result<void>{};
    }
    LiveLineage fresh;
    for (const auto& member : now) {
      if (std::find(signalled.begin(), signalled.end(), member) == signalled.end()) fresh.push_back(member);
    }
    send(SIGTERM, fresh);
    merge_lineage(signalled, fresh);
    live = std::move(now);
  }
  send(SIGKILL, live);
  for (int j = 1; j <= kForcedProbes; ++j) {
    co_await runtime::sleep_for(kProbeInterval);
    auto again = [look, live] { return look(&live); };
    LiveLineage now = co_await runtime::run_blocking(again);
    if (now.empty()) co_return Result<void>{};
    send(SIGKILL, now);
    live = std::move(now);
  }
  log::warn(kControllerTarget, fmt::runtime(kFollowedSurvived), live.front().first, service_name);
  co_return unexpected(BrindleError::service_control(fmt::format(fmt::runtime(kFollowedSurvived), live.front().first, service_name)));
}

runtime::Task<Result<std::optional<std::uint32_t>>> ServiceController::check_port_ownership(std::uint16_t port) const {
  // A netlink dump and a walk of every process's descriptors: off the worker.
  auto lookup = [sockets = system_.sockets, port] { return sockets->port_owner(port); };
  auto owner = co_await runtime::run_blocking(lookup);
  if (!owner) co_return unexpected(BrindleError::process("Failed to get sockets: " + owner.error().to_string()));
  if (!*owner) co_return std::optional<std::uint32_t>{};
  co_return std::optional<std::uint32_t>(static_cast<std::uint32_t>(**owner));
}

runtime::Task<Result<void>> ServiceController::wait_for_port_release(std::uint16_t port,
                                                                     std::chrono::nanoseconds limit) const {
  const auto started = runtime::Clock::now();
  for (;;) {
    auto owner = co_await check_port_ownership(port);
    const bool past = runtime::Clock::now() - started > limit;
    if (owner && !*owner) {
      log::debug(kControllerTarget, "Port {} successfully released", port);
      co_return Result<void>{};
    }
    if (owner) {
      if (past) {
        co_return unexpected(BrindleError::timeout(fmt::format("Port {} not released after {} (still owned by PID {})",
                                                               port, format_duration(limit), **owner)));
      }
    } else {
      log::warn(kControllerTarget, "Error checking port {} ownership: {}", port, owner.error().to_string());
      if (past) {
        co_return unexpected(BrindleError::timeout(
            fmt::format("Port {} release verification timed out after {}", port, format_duration(limit))));
      }
    }
    co_await runtime::sleep_for(kPortPollInterval);
  }
}

runtime::Task<Result<void>> ServiceController::stop(manifest::Service service,
                                                    std::chrono::nanoseconds forced_timeout) const {
  const std::string& name = service.name;
  log::info(kControllerTarget, "Stopping service: {}", name);
  auto loaded = co_await store_->load(name);
  // A marker that cannot be read now still names what runs: nothing is
  // assumed stopped.
  if (!loaded) co_return unexpected(std::move(loaded).error());
  auto& marker = *loaded;

  if (!marker) {
    // Without a marker the engine has no record of starting anything: a port
    // number alone does not prove that its holder is ours, so it is reported
    // and never signalled.
    const std::optional<std::uint16_t> port = service.config.port();
    if (!port) {
      log::warn(kControllerTarget, "Service '{}' has no port and no marker. Assuming already stopped.", name);
      co_return Result<void>{};
    }
    auto owner = co_await check_port_ownership(*port);
    if (!owner) co_return unexpected(std::move(owner).error());
    if (!*owner) {
      log::info(kControllerTarget, "Port {} not in use. Service '{}' appears already stopped.", *port, name);
    } else {
      log::warn(kControllerTarget, "Port {} is held by PID {} without an instance marker; not stopping it for service '{}'",
                *port, **owner, name);
    }
    co_return Result<void>{};
  }

  // The branch follows what is running, the marker's kind: a service whose
  // declared type changed must still have its old instance ended.
  const bool is_static = marker->service_type == manifest::service_type_text(manifest::ServiceType::Static);
  std::optional<std::uint16_t> release_port;
  if (is_static) {
    if (marker->static_info) release_port = marker->static_info->port;
  } else if (marker->process) {
    release_port = marker->process->port;
  }

  const auto service_timeout = service.shutdown_timeout_duration();
  const auto effective = effective_shutdown_timeout(service_timeout, forced_timeout);
  log::debug(kControllerTarget, "Stopping service '{}' with timeout: service={}, forced={}, effective={}", name,
             format_duration(service_timeout), format_duration(forced_timeout), format_duration(effective));

  if (is_static) {
    log::info(kControllerTarget, "Shutting down static service '{}' on port {}", name,
              release_port.value_or(service.config.port().value_or(0)));
    std::optional<StaticServerEntry> entry;
    {
      auto servers = co_await static_servers_->write();
      if (auto node = servers->extract(name)) entry.emplace(std::move(node.mapped()));
    }
    if (!entry) {
      log::warn(kControllerTarget, "No static server handle found for service '{}' (may have already been stopped)",
                name);
    } else {
      if (!entry->second.send(std::monostate{})) {
        log::warn(kControllerTarget,
                  "Failed to send shutdown signal to static server '{}' (server may have already exited)", name);
      }
      // A task that overruns the limit is let go, not aborted: it finishes
      // its graceful shutdown by itself.
      auto joined = co_await std::move(entry->first).join_for(kStaticJoinLimit);
      if (joined) {
        log::debug(kControllerTarget, "Static server '{}' shut down cleanly", name);
      } else if (joined.error().timed_out()) {
        log::warn(kControllerTarget, "Static server '{}' shutdown timed out after {}", name,
                  format_duration(kStaticJoinLimit));
      } else {
        log::warn(kControllerTarget, "Static server '{}' task panicked: {}", name, joined.error().to_string());
      }
    }
  }
  bool nothing_ran = false;  // of the instance, when the stop began
  if (!is_static && marker->process) {
    // Reads /proc: off the worker.
    auto guard = [system = system_, name, process = *marker->process] {
      return may_signal_recorded(system, name, process);
    };
    const auto recorded = co_await runtime::run_blocking(guard);
    if (!recorded) co_return unexpected(recorded.error());
    auto look = orphans_left(store_, system_, *marker);
    auto left = co_await std::move(look);
    if (!left) co_return unexpected(std::move(left).error());
    if (!left->empty()) {
      log::info(kControllerTarget, fmt::runtime(kFollowingAtStop), name, left->size());
      auto& followed = marker->process->followed;
      for (const auto& f : *left) {
        if (std::find(followed.begin(), followed.end(), f) == followed.end()) followed.push_back(f);
      }
      // Kept should the stop fail: a later stop or engine still knows them.
      auto save = store_->save(*marker);
      if (auto saved = co_await std::move(save); !saved) {
        log::warn(kControllerTarget, fmt::runtime(kFollowedUnrecorded), name, saved.error().to_string());
      }
    }
    if (*recorded) {
      auto stopped = co_await stop_process(name, marker->process->pid, effective);
      if (!stopped) co_return unexpected(std::move(stopped).error());
    }
    if (!marker->process->followed.empty()) {
      auto stopped = co_await stop_followed(name, marker->process->followed, effective);
      if (!stopped) co_return unexpected(std::move(stopped).error());
    }
    nothing_ran = !*recorded && marker->process->followed.empty();
  }

  if (release_port && nothing_ran) {
    // Whoever holds the port now was not stopped here, so waiting for it
    // would only wait out the limit, on every stop after this one too.
    auto owner = co_await check_port_ownership(*release_port);
    if (owner && *owner) {
      log::warn(kControllerTarget, "Service '{}': {}", name, kLeftProcessGroup);
      co_return unexpected(BrindleError::service(
          name, fmt::format(fmt::runtime(kPortHeldOutsideGroup), *release_port, **owner, kLeftProcessGroup)));
    }
  }

  if (release_port) {
    auto released = co_await wait_for_port_release(*release_port, kPortReleaseLimit);
    if (!released) {
      co_return unexpected(BrindleError::service(
          name, fmt::format("Port {} not released after stop: {}. Marker preserved for retry.", *release_port,
                            released.error().to_string())));
    }
    log::debug(kControllerTarget, "Port {} successfully released for service '{}'", *release_port, name);
  }

  auto removed = co_await store_->remove(name);
  if (!removed) co_return unexpected(std::move(removed).error());
  log::info(kControllerTarget, "Service '{}' stopped successfully", name);
  co_return Result<void>{};
}

runtime::Task<Result<ServiceInstance>> ServiceController::restart(manifest::Service service,
                                                                  std::chrono::nanoseconds forced_timeout,
                                                                  std::optional<std::string> secret_to_mask,
                                                                  std::optional<RestartInfo> restart) const {
  log::info(kControllerTarget, "Restarting service: {}", service.name);
  auto stopped = co_await stop(service, forced_timeout);
  if (!stopped) co_return unexpected(std::move(stopped).error());
  auto started = co_await start(std::move(service), std::move(secret_to_mask), std::move(restart));
  co_return started;
}

}  // namespace brindle::reconciler
