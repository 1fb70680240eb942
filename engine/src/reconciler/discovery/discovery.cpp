// The discovery record, its probes of the running system and the
// verification of one marker. The pass, adoption and cleanup are in
// discovery_pass.cpp.
#include "reconciler/discovery/discovery.hpp"

#include <sys/stat.h>

#include "utils/log/log.hpp"
#include "utils/text/text.hpp"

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

Task<Result<bool>> verify_binary(InstanceDiscovery self, InstanceMarker marker) {
  const auto& process = *marker.process;
  log::debug(kDiscoveryTarget, "Verifying binary service '{}' with PID {}", marker.service_name, process.pid);
  if (!self.verify_process_identity(process.pid)) {
    log::debug(kDiscoveryTarget, "Process {} either no longer exists or identity doesn't match service '{}'",
               process.pid, marker.service_name);
    co_return false;
  }
  if (!process.port) co_return true;

  const std::uint16_t port = *process.port;
  auto lookup = self.port_owner(port);
  auto owner = co_await std::move(lookup);
  if (!owner) {
    // The process is alive; an unreadable socket table is no evidence against it.
    log::warn(kDiscoveryTarget, "Failed to check port {} ownership: {}", port, owner.error().to_string());
    co_return true;
  }
  if (!*owner) {
    log::warn(kDiscoveryTarget, "Port {} is not in use", port);
    co_return false;
  }
  const std::uint32_t holder = **owner;
  if (holder == process.pid) {
    log::debug(kDiscoveryTarget, "Port {} is correctly owned by PID {}", port, process.pid);
    co_return true;
  }
  // A wrapper script whose direct child serves the port. Grandchildren do not
  // count: the recorded process would not be the one that serves.
  const auto children = self.find_child_pids(process.pid);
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

Task<Result<bool>> verify_static(InstanceDiscovery self, InstanceMarker marker) {
  const auto& info = *marker.static_info;
  const auto path = display(info.extracted_path);
  log::debug(kDiscoveryTarget, "Verifying static service '{}' at path: {}", marker.service_name, path);
  if (!path_reachable(info.extracted_path)) {
    log::debug(kDiscoveryTarget, "Static content path {} no longer exists", path);
    co_return false;
  }
  auto lookup = self.port_owner(info.port);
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

Task<Result<bool>> verify(InstanceDiscovery self, InstanceMarker marker) {
  if (auto valid = marker.validate(); !valid) {
    co_return unexpected(BrindleError::manifest(fmt::format("Invalid instance marker: {}", valid.error())));
  }
  if (marker.is_binary()) {
    auto check = verify_binary(self, std::move(marker));
    co_return co_await std::move(check);
  }
  if (marker.is_static()) {
    auto check = verify_static(self, std::move(marker));
    co_return co_await std::move(check);
  }
  co_return unexpected(BrindleError::manifest(fmt::format("Unknown service type: {}", marker.service_type)));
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

InstanceDiscovery::InstanceDiscovery(std::shared_ptr<InstanceStore> store, std::filesystem::path cache_dir,
                                     utils::os::System system)
    : state_(std::make_shared<const State>(State{std::move(store), std::move(cache_dir), std::move(system)})) {}

const std::shared_ptr<InstanceStore>& InstanceDiscovery::store() const { return state_->store; }
const std::filesystem::path& InstanceDiscovery::cache_dir() const { return state_->cache_dir; }

bool InstanceDiscovery::verify_process_identity(std::uint32_t pid) const {
  // No process has PID 0 (signal 0 to it would probe the engine's own group),
  // and none has one above the signed range, so both are simply not running:
  // counting them alive would keep such a marker forever.
  if (pid == 0 || pid > utils::os::kMaxPid) {
    log::debug(kDiscoveryTarget, "Process {} does not exist", pid);
    return false;
  }
  switch (state_->system.signaller->probe(pid).liveness) {
    case utils::os::Liveness::Alive:
      return true;
    case utils::os::Liveness::Gone:
      log::debug(kDiscoveryTarget, "Process {} does not exist", pid);
      return false;
    case utils::os::Liveness::Unverifiable:
      break;
  }
  log::warn(kDiscoveryTarget, "Cannot verify process {} (permission denied)", pid);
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
  return verify(*this, std::move(marker));
}

}  // namespace brindle::reconciler
