// The discovery pass, the adoption of a live instance, the conversion of a
// marker into an instance, and the cleanup after a dead one.
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "reconciler/discovery/discovery.hpp"
#include "reconciler/state/followed.hpp"
#include "reconciler/discovery/known_instances.hpp"
#include "reconciler/discovery/pass_tables.hpp"
#include "reconciler/state/marker_files.hpp"
#include "runtime/runtime.hpp"
#include "utils/log/log.hpp"
#include "utils/text/text.hpp"
#include "utils/text/time.hpp"

namespace brindle::reconciler {
namespace {

namespace fs = std::filesystem;
using detail::SharedPassTables;
using runtime::Task;

constexpr std::string_view kMissingStaticInfo = "Static service missing static info";
constexpr std::string_view kNoLongerValid = "Instance is no longer valid for adoption";

std::string display(const fs::path& p) { return utils::utf8_lossy(p.native()); }

// An optional number in its debug form: "Some(8080)" or "None".
template <class T>
std::string debug_optional(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// Nothing of the manifest survives in a marker: the service is made up from
// the marker alone, with every setting at its default.
Result<manifest::Service> service_from_marker(const InstanceMarker& marker, std::string source) {
  manifest::Service service;
  service.name = marker.service_name;
  service.label = marker.service_name;
  service.source = std::move(source);
  if (marker.is_binary()) {
    const auto& process = *marker.process;
    manifest::ServiceConfig::Binary binary;
    binary.port = process.port;
    binary.binary = utils::utf8_lossy(process.binary_path.native());
    binary.env = process.env;
    binary.args = process.args;
    service.config.value = std::move(binary);
  } else if (marker.static_info) {
    manifest::ServiceConfig::Static site;
    site.port = marker.static_info->port;
    site.root_path = marker.static_info->root_path;
    service.config.value = std::move(site);
  } else {
    return unexpected(BrindleError::service(marker.service_name, std::string(kMissingStaticInfo)));
  }
  return service;
}

// The real location of an existing path lies strictly below `base`. Both are
// resolved first, so neither a ".." nor a symbolic link on the way can lead a
// marker's path out of the cache.
bool lies_below(const fs::path& path, const fs::path& base) {
  std::error_code ec;
  const auto real = fs::canonical(path, ec);
  if (ec) return false;
  const auto real_base = fs::weakly_canonical(base, ec);
  if (ec) return false;
  const auto rel = real.lexically_relative(real_base);
  return !rel.empty() && rel != "." && *rel.begin() != "..";
}

// Whether two markers record the same instance: a health record written
// since changes nothing, a start since does.
bool same_instance(const InstanceMarker& a, const InstanceMarker& b) {
  if (a.service_type != b.service_type) return false;
  if (a.process || b.process) {
    return a.process && b.process && a.process->pid == b.process->pid && a.process->started_at == b.process->started_at;
  }
  return a.static_info == b.static_info;
}

// The instance a verified marker records. Its health schedule is the
// marker's: re-timing the check on every pass would make it due on every
// cycle whatever the interval. Only a marker without a due time gets one, at
// once plus the default delay.
Result<ServiceInstance> adopted_instance(const InstanceMarker& marker, std::optional<std::string> leaderless) {
  auto service = service_from_marker(marker, "");
  if (!service) return unexpected(std::move(service).error());
  ServiceInstance instance{std::move(service).value(), ServiceStatus::from_marker(marker)};
  if (leaderless) {
    instance.status.state = ServiceState::Failed;
    instance.status.error_message = std::move(leaderless);
  }
  if (!instance.status.health.next_check) {
    const auto delay = instance.service.health_check.delay_duration();
    instance.status.health.next_check = utils::now_utc() + (delay ? *delay : std::chrono::nanoseconds{0});
  }
  return instance;
}

constexpr std::string_view kFollowing = "Service '{}' left its process group; following {} of its process(es)";

// Records what the instance left outside its group in its marker, under the
// service's lock and only while the marker still records that instance. A
// failed save is logged: the next pass finds the same processes again.
Task<void> record_followed(InstanceDiscovery self, InstanceMarker verified, std::vector<FollowedProcess> followed) {
  const std::string name = verified.service_name;
  auto guard = co_await self.locks().lock(name);
  auto load = self.store()->load(name);
  auto loaded = co_await std::move(load);
  if (!loaded || !*loaded || !same_instance(**loaded, verified) || !(*loaded)->process) co_return;
  InstanceMarker marker = std::move(**loaded);
  if (marker.process->followed == followed) co_return;
  marker.process->followed = std::move(followed);
  auto save = self.store()->save(std::move(marker));
  auto saved = co_await std::move(save);
  if (!saved) log::warn(kDiscoveryTarget, "Failed to record the processes of service '{}': {}", name, saved.error().to_string());
}

Task<Result<ServiceInstance>> adopt(InstanceDiscovery self, InstanceMarker marker, SharedPassTables tables) {
  log::info(kDiscoveryTarget, "Adopting service: {}", marker.service_name);
  auto check = detail::verify_marker(self, marker, tables);
  auto verified = co_await std::move(check);
  if (!verified) co_return unexpected(std::move(verified).error());
  if (!verified->runs) co_return unexpected(BrindleError::service(marker.service_name, std::string(kNoLongerValid)));

  auto instance = adopted_instance(marker, std::move(verified->leaderless));
  if (!instance) co_return instance;
  log::info(kDiscoveryTarget, "Successfully adopted service '{}' (PID: {}, Port: {})", marker.service_name,
            debug_optional(instance->status.pid), debug_optional(instance->status.port));
  co_return instance;
}

Task<Result<DiscoveredInstances>> discover(InstanceDiscovery self) {
  log::info(kDiscoveryTarget, "Starting instance discovery...");
  auto load = self.store()->load_all_fresh();
  auto loaded = co_await std::move(load);
  if (!loaded) co_return unexpected(std::move(loaded).error());
  const SharedMarkers markers = std::move(loaded).value();
  log::info(kDiscoveryTarget, "Found {} instance markers to verify", markers->size());

  // Name order: the store's map has none, and a fixed order keeps the log of
  // one pass comparable with the next.
  std::vector<const InstanceMarker*> order;
  order.reserve(markers->size());
  for (const auto& [name, marker] : *markers) order.push_back(&marker);
  std::sort(order.begin(), order.end(),
            [](const InstanceMarker* a, const InstanceMarker* b) { return a->service_name < b->service_name; });
  auto& known = self.known_instances();
  const std::vector<bool> unchanged = known.unchanged(order, self.system());

  // After the markers, so that every process they name was there to be seen.
  // Without the tables every instance with a port would look dead: the pass
  // fails instead and leaves every marker where it is. Markers without a port
  // need neither table (children are only looked for behind a port), nor do
  // instances unchanged since they were verified.
  SharedPassTables tables;
  bool any_port = false;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const InstanceMarker& m = *order[i];
    if (!unchanged[i] && ((m.process && m.process->port) || m.static_info)) any_port = true;
  }
  if (any_port) {
    auto read = [system = self.system()] { return detail::read_pass_tables(system); };
    auto read_tables = co_await runtime::run_blocking(read);
    if (!read_tables) {
      log::error(kDiscoveryTarget, "Instance discovery failed: {}", read_tables.error().to_string());
      co_return unexpected(std::move(read_tables).error());
    }
    tables = std::make_shared<const detail::PassTables>(std::move(read_tables).value());
  }

  // What the engine's services left with it when they daemonized: looked
  // for once per pass, when the first leader is found ended, in the pass's
  // table if it has one.
  std::optional<detail::OrphanClaims> claims;
  DiscoveredInstances adopted;
  std::size_t ended = 0;  // of `adopted`: kept Failed, their process gone
  std::vector<InstanceMarker> dead;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const InstanceMarker* marker = order[i];
    const std::string& name = marker->service_name;
    if (unchanged[i]) {
      auto instance = adopted_instance(*marker, std::nullopt);
      if (instance) {
        log::debug(kDiscoveryTarget, "Service '{}' is unchanged since it was verified", name);
        adopted.insert_or_assign(name, std::move(instance).value());
        continue;
      }
    }
    log::debug(kDiscoveryTarget, "Verifying instance marker for service: {}", name);
    InstanceMarker current = *marker;
    auto check = detail::verify_marker(self, current, tables);
    auto verified = co_await std::move(check);
    if (!verified) {
      log::error(kDiscoveryTarget, "Error verifying service '{}': {}", name, verified.error().to_string());
      dead.push_back(*marker);
      continue;
    }
    if (!verified->runs && verified->ended && !claims) {
      std::unordered_map<std::string, Timestamp> ended_at;
      for (const InstanceMarker* m : order) {
        if (!m->process) continue;
        if (auto note = self.store()->exit_note(m->process->pid, m->process->started_at)) ended_at.emplace(m->service_name, note->at);
      }
      auto claim = [system = self.system(), tables, markers, order, ended_at] {
        return detail::claim_orphans(system, order, ended_at, tables ? &tables->processes : nullptr);
      };
      claims = co_await runtime::run_blocking(claim);
    }
    const std::vector<FollowedProcess>* claimed = nullptr;
    if (claims && !verified->runs && current.process) {
      if (auto it = claims->claimed.find(name); it != claims->claimed.end()) claimed = &it->second;
    }
    if (claimed) {
      log::info(kDiscoveryTarget, fmt::runtime(kFollowing), name, claimed->size());
      auto& followed = current.process->followed;
      for (const auto& f : *claimed) {
        if (std::find(followed.begin(), followed.end(), f) == followed.end()) followed.push_back(f);
      }
      auto again = detail::verify_marker(self, current, tables);
      verified = co_await std::move(again);
      if (!verified) {
        log::error(kDiscoveryTarget, "Error verifying service '{}': {}", name, verified.error().to_string());
        dead.push_back(*marker);
        continue;
      }
    }
    if (!verified->runs && verified->ended && claims && claims->unproven.contains(name)) {
      log::warn(kDiscoveryTarget, "Service '{}': {}", name, kLeftProcessGroup);
      verified->ended = std::string(kLeftProcessGroup);
    }
    if (!verified->runs && verified->ended) {
      // Kept, Failed, with its marker: its restart policy decides, counted.
      log::info(kDiscoveryTarget, "Service '{}' ended by itself: {}", name, *verified->ended);
      auto instance = adopted_instance(*marker, std::move(verified->ended));
      if (instance) {
        // The restart policy's delay counts from here.
        instance->status.stopped_at = verified->ended_at;
        adopted.insert_or_assign(name, std::move(instance).value());
        ++ended;
        continue;
      }
    }
    if (!verified->runs) {
      log::warn(kDiscoveryTarget, "Service '{}' is no longer running", name);
      dead.push_back(*marker);
      continue;
    }
    const bool leaderless = verified->leaderless.has_value();
    const bool followed = !verified->followed.empty();
    if (followed && marker->process->followed != verified->followed) {
      current.process->followed = verified->followed;
      auto record = record_followed(self, *marker, verified->followed);
      co_await std::move(record);
    }
    log::info(kDiscoveryTarget, "Service '{}' is still running, adopting process", name);
    auto adoption = adopt(self, current, tables);
    auto instance = co_await std::move(adoption);
    if (!instance) {
      log::error(kDiscoveryTarget, "Failed to adopt service '{}': {}", name, instance.error().to_string());
      dead.push_back(*marker);
      continue;
    }
    adopted.insert_or_assign(name, std::move(instance).value());
    log::info(kDiscoveryTarget, "Successfully adopted service: {}", name);
    // A group without its leader is verified in full on every pass.
    // So is one that runs by what it left outside its group.
    if (!leaderless && !followed) known.remember(*marker, self.system(), tables ? &tables->sockets : nullptr);
  }
  known.keep_only(adopted);

  // Nothing of the tables outlives the verifications.
  tables.reset();
  for (auto& marker : dead) {
    const std::string name = marker.service_name;
    auto cleanup = self.cleanup_dead_instance(std::move(marker));
    auto cleaned = co_await std::move(cleanup);
    if (!cleaned) log::error(kDiscoveryTarget, "Failed to cleanup dead service '{}': {}", name, cleaned.error().to_string());
  }

  log::info(kDiscoveryTarget, "Instance discovery complete. Found {} running instances", adopted.size() - ended);
  co_return adopted;
}

Task<void> remove_static_content(fs::path content, fs::path allowed) {
  struct stat st {};
  if (::stat(content.c_str(), &st) != 0) co_return;
  // A marker is only a file on disk: whatever path it names, the cleanup
  // deletes nothing outside the service's own part of the cache.
  if (!lies_below(content, allowed)) {
    log::warn(kDiscoveryTarget, "Not removing static content at {}: it lies outside {}", display(content),
              display(allowed));
    co_return;
  }
  log::debug(kDiscoveryTarget, "Removing extracted static content at: {}", display(content));
  auto remove = [content] {
    std::error_code ec;
    fs::remove_all(content, ec);
    return ec;
  };
  const std::error_code failed = co_await runtime::run_blocking(remove);
  if (failed) log::warn(kDiscoveryTarget, "Failed to remove static content at {}: {}", display(content), failed.message());
}

// `verified`: the marker found dead; without it, whatever marker the name has.
Task<Result<void>> cleanup(InstanceDiscovery self, std::string name, std::optional<InstanceMarker> verified) {
  log::info(kDiscoveryTarget, "Cleaning up dead instance marker for service: {}", name);
  // A start on request may have run since the verification: under the lock
  // its marker either is not there yet or is recognisably not the dead one.
  auto guard = co_await self.locks().lock(name);
  {
    auto load = self.store()->load(name);
    auto loaded = co_await std::move(load);
    // Unreadable now: the marker stays, and so does its content.
    if (!loaded) co_return unexpected(std::move(loaded).error());
    const std::optional<InstanceMarker> marker = std::move(loaded).value();
    if (verified && (!marker || !same_instance(*marker, *verified))) {
      if (marker) log::info(kDiscoveryTarget, "Service '{}' was started again meanwhile; keeping its new marker", name);
      co_return Result<void>{};
    }
    if (marker && marker->static_info) {
      auto removal = remove_static_content(marker->static_info->extracted_path,
                                           self.cache_dir() / kServicesDirName / name);
      co_await std::move(removal);
    }
  }
  auto removal = self.store()->remove(name);
  auto removed = co_await std::move(removal);
  if (!removed) co_return removed;
  log::info(kDiscoveryTarget, "Cleaned up dead instance marker for service: {}", name);
  co_return Result<void>{};
}

}  // namespace

Task<Result<DiscoveredInstances>> InstanceDiscovery::discover_all() const { return discover(*this); }

Task<Result<ServiceInstance>> InstanceDiscovery::adopt_process(InstanceMarker marker) const {
  return adopt(*this, std::move(marker), nullptr);
}

Task<Result<void>> InstanceDiscovery::cleanup_dead(std::string service_name) const {
  return cleanup(*this, std::move(service_name), std::nullopt);
}

Task<Result<void>> InstanceDiscovery::cleanup_dead_instance(InstanceMarker verified) const {
  std::string name = verified.service_name;
  return cleanup(*this, std::move(name), std::move(verified));
}

Result<ServiceInstance> InstanceDiscovery::marker_to_instance(const InstanceMarker& marker) {
  auto service = service_from_marker(marker, "recovered");
  if (!service) return unexpected(std::move(service).error());
  return ServiceInstance{std::move(service).value(), ServiceStatus::from_marker(marker)};
}

}  // namespace brindle::reconciler
