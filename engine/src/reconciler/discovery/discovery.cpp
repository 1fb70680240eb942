// The discovery record, its probes of the running system and the
// verification of one marker. The pass, adoption and cleanup are in
// pass.cpp.
#include "reconciler/discovery/discovery.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "reconciler/state/followed.hpp"
#include "reconciler/discovery/known_instances.hpp"
#include "reconciler/discovery/pass_tables.hpp"
#include "utils/log/log.hpp"
#include "utils/os/liveness.hpp"
#include "utils/os/spawn.hpp"
#include "utils/text/text.hpp"
#include "utils/text/time.hpp"

namespace brindle::reconciler {

struct InstanceDiscovery::State {
  std::shared_ptr<InstanceStore> store;
  std::filesystem::path cache_dir;
  utils::os::System system;
  ServiceLocks locks;
  std::shared_ptr<detail::KnownInstances> known = std::make_shared<detail::KnownInstances>();
};

namespace {

using runtime::Task;

std::string display(const std::filesystem::path& p) { return utils::utf8_lossy(p.native()); }

// Follows symbolic links; a dangling link or a refused lookup counts as gone.
bool path_reachable(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

using detail::SharedPassTables;
using detail::Verdict;

constexpr std::string_view kFollowingMarked =
    "Service '{}' left its process group; following {} process(es) that carry its mark";

constexpr std::string_view kLeaderlessReason =
    "Leader process {} has exited; {} process(es) of its process group still run";

// What runs of the instance recorded under `pid` (utils::os::check_instance;
// the leader alone without `whole_group`), with the reasons logged. A zombie
// child of the engine that its reaper has not collected yet is collected
// here: one lost wake-up must not leave it.
utils::os::InstanceCheck check_recorded(const InstanceDiscovery& self, std::uint32_t pid, Timestamp started_at,
                                        const utils::os::ProcessSnapshot* table, bool whole_group = true) {
  // No process has PID 0 (signal 0 to it would probe the engine's own group),
  // and none has one above the signed range, so both are simply not running:
  // counting them alive would keep such a marker forever.
  if (pid == 0 || pid > utils::os::kMaxPid) {
    log::debug(kDiscoveryTarget, "Process {} does not exist", pid);
    return {};
  }
  const auto& system = self.system();
  if (utils::os::is_protected_pid(pid, system.engine)) {
    log::debug(kDiscoveryTarget, "Process {} is init or the engine itself, never a service's", pid);
    return {};
  }
  utils::os::InstanceCheck check;
  if (whole_group) {
    check = utils::os::check_instance(system, pid, started_at, table);
  } else {
    check.leader = system.identify(pid, started_at);
    if (check.leader.identity == utils::os::Identity::Recorded) check.liveness = utils::os::InstanceLiveness::Alive;
  }
  const auto& leader = check.leader;
  if (leader.zombie && leader.parent == system.engine.pid) {
    if (auto reaped = utils::os::try_reap(static_cast<pid_t>(pid)); reaped && *reaped) {
      log::debug(kDiscoveryTarget, "Collected the exit of process {}", pid);
      const auto& s = **reaped;
      self.store()->note_exit(pid, exit_text(s.signaled, s.signaled ? s.signal : s.code, utils::now_utc()));
    }
  }
  switch (leader.identity) {
    case utils::os::Identity::Gone:
      if (leader.zombie) {
        log::debug(kDiscoveryTarget, "Process {} has exited", pid);
      } else {
        log::debug(kDiscoveryTarget, "Process {} does not exist", pid);
      }
      break;
    case utils::os::Identity::Other:
      // The PID was given to another process since: after a reboot, or once
      // the counter came round.
      if (leader.started_at) {
        log::debug(kDiscoveryTarget, "Process {} started at {}, not at the recorded {}", pid,
                   utils::format_rfc3339(*leader.started_at), utils::format_rfc3339(started_at));
      } else {
        log::debug(kDiscoveryTarget, "Process {} has no readable start time", pid);
      }
      break;
    case utils::os::Identity::Unknown:
      break;
    case utils::os::Identity::Recorded:
      if (leader.liveness == utils::os::Liveness::Unverifiable) {
        log::warn(kDiscoveryTarget, "Cannot verify process {} (permission denied)", pid);
      }
      break;
  }
  if (check.liveness == utils::os::InstanceLiveness::Unknown) {
    log::warn(kDiscoveryTarget, "Cannot tell whether process {} still runs: {}; keeping its marker", pid,
              check.failure->to_string());
  }
  if (check.stranger_group) {
    log::warn(kDiscoveryTarget, "Process group {} outlived its leader but is not the one started at {}; leaving it alone",
              pid, utils::format_rfc3339(started_at));
  }
  return check;
}


// The port's owner from the pass's socket table, else from a live lookup.
Task<Result<std::optional<std::uint32_t>>> owner_of(InstanceDiscovery self, std::uint16_t port,
                                                   SharedPassTables tables) {
  if (!tables) {
    auto lookup = self.port_owner(port);
    co_return co_await std::move(lookup);
  }
  const auto owner = utils::os::port_owner_in(tables->sockets, port);
  if (!owner) co_return std::optional<std::uint32_t>{};
  co_return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*owner));
}

std::vector<std::uint32_t> children_of(const InstanceDiscovery& self, std::uint32_t pid, const SharedPassTables& tables) {
  if (!tables) return self.find_child_pids(pid);
  std::vector<std::uint32_t> children;
  if (pid == 0 || pid > utils::os::kMaxPid) return children;
  for (pid_t child : tables->processes.children_of(static_cast<pid_t>(pid))) {
    children.push_back(static_cast<std::uint32_t>(child));
  }
  return children;
}

Task<Result<Verdict>> verify_binary(InstanceDiscovery self, InstanceMarker marker, SharedPassTables tables) {
  const auto& process = *marker.process;
  log::debug(kDiscoveryTarget, "Verifying binary service '{}' with PID {}", marker.service_name, process.pid);
  const auto check = check_recorded(self, process.pid, process.started_at, tables ? &tables->processes : nullptr);
  if (check.liveness == utils::os::InstanceLiveness::Ended && check.leader.identity == utils::os::Identity::Gone &&
      !check.stranger_group && (!process.followed.empty() || process.mark)) {
    // It daemonized: what it left runs on outside its group.
    std::optional<utils::os::ProcessSnapshot> fresh;
    if (!tables) {
      if (auto taken = self.system().processes->snapshot()) fresh = std::move(taken).value();
    }
    const utils::os::ProcessSnapshot* table = tables ? &tables->processes : (fresh ? &*fresh : nullptr);
    if (!table && !process.followed.empty()) {
      co_return Verdict{true, std::nullopt, std::nullopt, std::nullopt, process.followed};
    }
    std::vector<FollowedProcess> alive;
    if (table) alive = detail::followed_alive(self.system(), process.followed, *table);
    // What no pass followed yet, also what went to init once the engine that
    // started it died: known by its mark.
    if (table && process.mark) {
      const auto marked = detail::marked_alive(self.system(), process, *table);
      std::size_t added = 0;
      for (const auto& f : marked) {
        if (std::find(alive.begin(), alive.end(), f) == alive.end()) {
          alive.push_back(f);
          ++added;
        }
      }
      if (added > 0) log::info(kDiscoveryTarget, fmt::runtime(kFollowingMarked), marker.service_name, added);
    }
    if (!alive.empty()) {
      log::debug(kDiscoveryTarget, "Service '{}' runs on in {} process(es) outside its process group",
                 marker.service_name, alive.size());
      co_return Verdict{true, std::nullopt, std::nullopt, std::nullopt, std::move(alive)};
    }
  }
  if (check.liveness == utils::os::InstanceLiveness::Ended) {
    log::debug(kDiscoveryTarget, "Process {} either no longer exists or identity doesn't match service '{}'",
               process.pid, marker.service_name);
    // Ended by itself: the engine's own stop removes the marker. A PID that
    // no child can have, or one another process holds now, is no such end.
    const bool own_end = check.leader.identity == utils::os::Identity::Gone && !check.stranger_group &&
                         process.pid != 0 && process.pid <= utils::os::kMaxPid &&
                         !utils::os::is_protected_pid(process.pid, self.system().engine);
    if (!own_end) co_return Verdict{};
    auto note = self.store()->exit_note(process.pid, process.started_at);
    // An engine before this one saw the end and kept it in the marker.
    if (!note && process.ended) note = InstanceStore::ExitNote{*process.ended, process.ended_at.value_or(utils::now_utc())};
    if (!note) {
      const auto seen = utils::now_utc();
      self.store()->note_exit(process.pid, fmt::format(kEndedUnseen, utils::format_rfc3339(seen)), seen);
      note = self.store()->exit_note(process.pid, process.started_at);
    }
    if (!note) co_return Verdict{false, std::nullopt, std::nullopt};
    co_return Verdict{false, std::nullopt, std::move(note->text), note->at};
  }
  if (check.liveness == utils::os::InstanceLiveness::Unknown) {
    // It may run: counted dead, its marker would go and the next cycle would
    // start a second copy beside it.
    co_return Verdict{true, std::nullopt, std::nullopt, {}};
  }
  if (check.liveness == utils::os::InstanceLiveness::AliveWithoutLeader) {
    // Its own group runs on: ending the record here would start a second
    // copy beside it on every pass. Its port, if any, may be held by any
    // member, or by none yet.
    std::string reason = fmt::format(kLeaderlessReason, process.pid, check.members.size());
    log::warn(kDiscoveryTarget, "Service '{}': {}", marker.service_name, reason);
    co_return Verdict{true, std::move(reason), std::nullopt, {}};
  }
  if (!process.port) co_return Verdict{true, std::nullopt, std::nullopt, {}};

  const std::uint16_t port = *process.port;
  auto lookup = owner_of(self, port, tables);
  auto owner = co_await std::move(lookup);
  if (!owner) {
    // The process is alive; an unreadable socket table is no evidence against it.
    log::warn(kDiscoveryTarget, "Failed to check port {} ownership: {}", port, owner.error().to_string());
    co_return Verdict{true, std::nullopt, std::nullopt, {}};
  }
  if (!*owner) {
    // Still the recorded process (identity checked above), only not serving
    // yet, or no longer: counting it dead would drop its marker and leave it
    // running unsupervised beside the copy the next cycle starts. Its health
    // checks decide instead.
    log::warn(kDiscoveryTarget, "Port {} is not in use", port);
    co_return Verdict{true, std::nullopt, std::nullopt, {}};
  }
  const std::uint32_t holder = **owner;
  if (holder == process.pid) {
    log::debug(kDiscoveryTarget, "Port {} is correctly owned by PID {}", port, process.pid);
    co_return Verdict{true, std::nullopt, std::nullopt, {}};
  }
  // A wrapper script whose direct child serves the port. Grandchildren do not
  // count: the recorded process would not be the one that serves.
  const auto children = children_of(self, process.pid, tables);
  for (auto child : children) {
    if (child == holder) {
      log::debug(kDiscoveryTarget, "Port {} is owned by child process {} of wrapper PID {} (wrapper service)", port,
                 holder, process.pid);
      co_return Verdict{true, std::nullopt, std::nullopt, {}};
    }
  }
  log::warn(kDiscoveryTarget, "Port {} is owned by different process {} (expected {} or its children)", port, holder,
            process.pid);
  co_return Verdict{};
}

Task<Result<Verdict>> verify_static(InstanceDiscovery self, InstanceMarker marker, SharedPassTables tables) {
  const auto& info = *marker.static_info;
  const auto path = display(info.extracted_path);
  log::debug(kDiscoveryTarget, "Verifying static service '{}' at path: {}", marker.service_name, path);
  if (!path_reachable(info.extracted_path)) {
    log::debug(kDiscoveryTarget, "Static content path {} no longer exists", path);
    co_return Verdict{};
  }
  auto lookup = owner_of(self, info.port, tables);
  auto owner = co_await std::move(lookup);
  if (!owner) {
    log::warn(kDiscoveryTarget, "Failed to check port {} ownership: {}", info.port, owner.error().to_string());
    co_return Verdict{true, std::nullopt, std::nullopt, {}};
  }
  // A static marker records no PID: whoever holds the port satisfies it.
  if (*owner) {
    log::debug(kDiscoveryTarget, "Static service port {} is in use", info.port);
    co_return Verdict{true, std::nullopt, std::nullopt, {}};
  }
  log::warn(kDiscoveryTarget, "Static service port {} is not in use", info.port);
  co_return Verdict{};
}

Task<Result<std::optional<std::uint32_t>>> lookup_port_owner(std::shared_ptr<utils::os::SocketTable> sockets,
                                                            std::uint16_t port) {
  auto owner = sockets->port_owner(port);
  if (!owner) {
    co_return unexpected(BrindleError::process(fmt::format("Failed to get sockets: {}", owner.error().to_string())));
  }
  if (!*owner) co_return std::optional<std::uint32_t>{};
  co_return std::optional<std::uint32_t>(static_cast<std::uint32_t>(**owner));
}

}  // namespace

namespace detail {

Result<PassTables> read_pass_tables(const utils::os::System& system) {
  auto sockets = system.sockets->list();
  if (!sockets) {
    return unexpected(BrindleError::process(fmt::format("Failed to get sockets: {}", sockets.error().to_string())));
  }
  auto processes = system.processes->snapshot();
  if (!processes) {
    return unexpected(
        BrindleError::process(fmt::format("Failed to read the process table: {}", processes.error().to_string())));
  }
  return PassTables{std::move(sockets).value(), std::move(processes).value()};
}

Task<Result<Verdict>> verify_marker(InstanceDiscovery self, InstanceMarker marker, SharedPassTables tables) {
  if (auto valid = marker.validate(); !valid) {
    co_return unexpected(BrindleError::manifest(fmt::format("Invalid instance marker: {}", valid.error())));
  }
  if (marker.is_binary()) {
    auto check = verify_binary(self, std::move(marker), std::move(tables));
    co_return co_await std::move(check);
  }
  if (marker.is_static()) {
    auto check = verify_static(self, std::move(marker), std::move(tables));
    co_return co_await std::move(check);
  }
  co_return unexpected(BrindleError::manifest(fmt::format("Unknown service type: {}", marker.service_type)));
}

}  // namespace detail

InstanceDiscovery::InstanceDiscovery(std::shared_ptr<InstanceStore> store, std::filesystem::path cache_dir,
                                     utils::os::System system, ServiceLocks locks)
    : state_(std::make_shared<const State>(
          State{std::move(store), std::move(cache_dir), std::move(system), std::move(locks)})) {}

const std::shared_ptr<InstanceStore>& InstanceDiscovery::store() const { return state_->store; }
const std::filesystem::path& InstanceDiscovery::cache_dir() const { return state_->cache_dir; }
const utils::os::System& InstanceDiscovery::system() const { return state_->system; }
const ServiceLocks& InstanceDiscovery::locks() const { return state_->locks; }
detail::KnownInstances& InstanceDiscovery::known_instances() const { return *state_->known; }

bool InstanceDiscovery::verify_process_identity(std::uint32_t pid, Timestamp started_at) const {
  return check_recorded(*this, pid, started_at, nullptr, false).liveness == utils::os::InstanceLiveness::Alive;
}

std::vector<std::uint32_t> InstanceDiscovery::find_child_pids(std::uint32_t pid) const {
  if (pid == 0 || pid > utils::os::kMaxPid) return {};
  auto snapshot = state_->system.processes->snapshot();
  if (!snapshot) return {};
  std::vector<std::uint32_t> children;
  for (pid_t child : snapshot->children_of(static_cast<pid_t>(pid))) children.push_back(static_cast<std::uint32_t>(child));
  return children;
}

Task<Result<std::optional<std::uint32_t>>> InstanceDiscovery::port_owner(std::uint16_t port) const {
  return lookup_port_owner(state_->system.sockets, port);
}

namespace {

Task<Result<bool>> verify_runs(InstanceDiscovery self, InstanceMarker marker) {
  auto check = detail::verify_marker(self, std::move(marker), nullptr);
  auto verdict = co_await std::move(check);
  if (!verdict) co_return unexpected(std::move(verdict).error());
  co_return verdict->runs;
}

}  // namespace

Task<Result<bool>> InstanceDiscovery::verify_instance(InstanceMarker marker) const {
  return verify_runs(*this, std::move(marker));
}

}  // namespace brindle::reconciler
