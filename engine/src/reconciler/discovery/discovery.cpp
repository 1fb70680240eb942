// The discovery record, its probes of the running system and the
// verification of one marker. The pass, adoption and cleanup are in
// pass.cpp.
#include "reconciler/discovery/discovery.hpp"

#include <sys/stat.h>

#include "reconciler/discovery/pass_tables.hpp"
#include "utils/log/log.hpp"
#include "utils/text/text.hpp"
#include "utils/text/time.hpp"

namespace brindle::reconciler {

struct InstanceDiscovery::State {
  std::shared_ptr<InstanceStore> store;
  std::filesystem::path cache_dir;
  utils::os::System system;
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

Task<Result<bool>> verify_binary(InstanceDiscovery self, InstanceMarker marker, SharedPassTables tables) {
  const auto& process = *marker.process;
  log::debug(kDiscoveryTarget, "Verifying binary service '{}' with PID {}", marker.service_name, process.pid);
  if (!self.verify_process_identity(process.pid, process.started_at)) {
    log::debug(kDiscoveryTarget, "Process {} either no longer exists or identity doesn't match service '{}'",
               process.pid, marker.service_name);
    co_return false;
  }
  if (!process.port) co_return true;

  const std::uint16_t port = *process.port;
  auto lookup = owner_of(self, port, tables);
  auto owner = co_await std::move(lookup);
  if (!owner) {
    // The process is alive; an unreadable socket table is no evidence against it.
    log::warn(kDiscoveryTarget, "Failed to check port {} ownership: {}", port, owner.error().to_string());
    co_return true;
  }
  if (!*owner) {
    // Still the recorded process (identity checked above), only not serving
    // yet, or no longer: counting it dead would drop its marker and leave it
    // running unsupervised beside the copy the next cycle starts. Its health
    // checks decide instead.
    log::warn(kDiscoveryTarget, "Port {} is not in use", port);
    co_return true;
  }
  const std::uint32_t holder = **owner;
  if (holder == process.pid) {
    log::debug(kDiscoveryTarget, "Port {} is correctly owned by PID {}", port, process.pid);
    co_return true;
  }
  // A wrapper script whose direct child serves the port. Grandchildren do not
  // count: the recorded process would not be the one that serves.
  const auto children = children_of(self, process.pid, tables);
  for (auto child : children) {
    if (child == holder) {
      log::debug(kDiscoveryTarget, "Port {} is owned by child process {} of wrapper PID {} (wrapper service)", port,
                 holder, process.pid);
      co_return true;
    }
  }
  log::warn(kDiscoveryTarget, "Port {} is owned by different process {} (expected {} or its children)", port, holder,
            process.pid);
  co_return false;
}

Task<Result<bool>> verify_static(InstanceDiscovery self, InstanceMarker marker, SharedPassTables tables) {
  const auto& info = *marker.static_info;
  const auto path = display(info.extracted_path);
  log::debug(kDiscoveryTarget, "Verifying static service '{}' at path: {}", marker.service_name, path);
  if (!path_reachable(info.extracted_path)) {
    log::debug(kDiscoveryTarget, "Static content path {} no longer exists", path);
    co_return false;
  }
  auto lookup = owner_of(self, info.port, tables);
  auto owner = co_await std::move(lookup);
  if (!owner) {
    log::warn(kDiscoveryTarget, "Failed to check port {} ownership: {}", info.port, owner.error().to_string());
    co_return true;
  }
  // A static marker records no PID: whoever holds the port satisfies it.
  if (*owner) {
    log::debug(kDiscoveryTarget, "Static service port {} is in use", info.port);
    co_return true;
  }
  log::warn(kDiscoveryTarget, "Static service port {} is not in use", info.port);
  co_return false;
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

Task<Result<bool>> verify_marker(InstanceDiscovery self, InstanceMarker marker, SharedPassTables tables) {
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
                                     utils::os::System system)
    : state_(std::make_shared<const State>(State{std::move(store), std::move(cache_dir), std::move(system)})) {}

const std::shared_ptr<InstanceStore>& InstanceDiscovery::store() const { return state_->store; }
const std::filesystem::path& InstanceDiscovery::cache_dir() const { return state_->cache_dir; }
const utils::os::System& InstanceDiscovery::system() const { return state_->system; }

bool InstanceDiscovery::verify_process_identity(std::uint32_t pid, Timestamp started_at) const {
  // No process has PID 0 (signal 0 to it would probe the engine's own group),
  // and none has one above the signed range, so both are simply not running:
  // counting them alive would keep such a marker forever.
  if (pid == 0 || pid > utils::os::kMaxPid) {
    log::debug(kDiscoveryTarget, "Process {} does not exist", pid);
    return false;
  }
  const auto& system = state_->system;
  if (utils::os::is_protected_pid(pid, system.engine)) {
    log::debug(kDiscoveryTarget, "Process {} is init or the engine itself, never a service's", pid);
    return false;
  }
  const auto check = system.identify(pid, started_at);
  switch (check.identity) {
    case utils::os::Identity::Gone:
      log::debug(kDiscoveryTarget, "Process {} does not exist", pid);
      return false;
    case utils::os::Identity::Other:
      // The PID was given to another process since: after a reboot, or once
      // the counter came round.
      if (check.started_at) {
        log::debug(kDiscoveryTarget, "Process {} started at {}, not at the recorded {}", pid,
                   utils::format_rfc3339(*check.started_at), utils::format_rfc3339(started_at));
      } else {
        log::debug(kDiscoveryTarget, "Process {} has no readable start time", pid);
      }
      return false;
    case utils::os::Identity::Recorded:
      break;
  }
  if (check.liveness == utils::os::Liveness::Unverifiable) {
    log::warn(kDiscoveryTarget, "Cannot verify process {} (permission denied)", pid);
  }
  return true;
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

Task<Result<bool>> InstanceDiscovery::verify_instance(InstanceMarker marker) const {
  return detail::verify_marker(*this, std::move(marker), nullptr);
}

}  // namespace brindle::reconciler
