// What the reconciler answers about its services: one, all, their logs, an
// on-demand health check and the status summary.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "error/utf8.hpp"
#include "reconciler/reconciler_state.hpp"
#include "runtime/runtime.hpp"
#include "utils/log/log.hpp"
#include "utils/os/liveness.hpp"
#include "utils/os/unique_fd.hpp"
#include "utils/text/time.hpp"

namespace brindle::reconciler {
namespace {

using namespace std::chrono_literals;
using runtime::Task;

constexpr std::string_view kNoManifest = "No manifest loaded";
constexpr std::string_view kNotInManifest = "Service not found in manifest";
// The level of a dropped-lines notice that its log could not take yet.
constexpr std::string_view kKeptNoticeLevel = "warn";
constexpr std::string_view kNotRunning = "Service is not running";
constexpr auto kFallbackInterval = 5s;

// A declared service without a marker, with its last failed start's reason
// when it has one for this declaration. That failure shows while the start
// is tried again too: an archive that answers 404 is fetched anew at every
// cycle, and would flip between Downloading and Failed.
Task<ServiceInstance> not_running(std::shared_ptr<Reconciler::State> state, const manifest::Service& service) {
  if (auto failed = state->controller->last_failed_start(service.name, service.calculate_runtime_hash())) {
    ServiceInstance instance = not_running_instance(service, false);
    instance.status.state = ServiceState::Failed;
    instance.status.error_message = std::move(failed);
    co_return instance;
  }
  const bool downloading = co_await state->controller->is_downloading(service.name);
  co_return not_running_instance(service, downloading);
}

// A service that a stop on request is ending shows as Stopping, whatever
// its ended process would show.
void show_stopping(Reconciler::State& state, const std::string& name, ServiceInstance& instance) {
  if (!is_stopping(state, name)) return;
  instance.status.state = ServiceState::Stopping;
  instance.status.error_message.reset();
}

// Once a manifest that no longer declares a service is set, the loop's next
// cycle stops what runs of it: from then on it is on its way out, not a
// running service of the manifest. Without the loop nothing stops it.
bool leaving(const Reconciler::State& state) { return state.live_loop.load() != 0; }

void show_leaving(const Reconciler::State& state, ServiceInstance& instance) {
  if (!leaving(state)) return;
  instance.status.state = ServiceState::Stopping;
  instance.status.error_message.reset();
}

}  // namespace

void apply_leaderless(const LeaderlessNotes& notes, const std::string& name, ServiceInstance& instance) {
  auto it = notes.find(name);
  if (it == notes.end() || instance.status.pid != it->second.pid) return;
  instance.status.state = ServiceState::Failed;
  instance.status.error_message = it->second.reason;
}

Task<void> note_leaderless(std::shared_ptr<Reconciler::State> state, const DiscoveredInstances& discovered) {
  LeaderlessNotes notes;
  for (const auto& [name, instance] : discovered) {
    const auto& status = instance.status;
    // A process that a stop on request has just ended did not fail.
    if (is_stopping(*state, name)) continue;
    if (status.state == ServiceState::Failed && status.pid && status.error_message) {
      notes.insert_or_assign(name, LeaderlessNote{*status.pid, *status.error_message});
    }
  }
  auto cell = co_await state->leaderless.write();
  *cell = std::move(notes);
}

Task<bool> marker_runs(std::shared_ptr<Reconciler::State> state, InstanceMarker marker) {
  if (marker.is_static()) co_return true;
  if (!marker.process) co_return false;
  // What a daemonizing program left outside its group counts too.
  auto check = [system = state->controller->system(), process = *marker.process] {
    if (utils::os::runs(utils::os::check_instance(system, process.pid, process.started_at))) return true;
    return std::any_of(process.followed.begin(), process.followed.end(), [&system](const FollowedProcess& f) {
      return system.identify(f.pid, f.started_at).identity == utils::os::Identity::Recorded;
    });
  };
  co_return co_await runtime::run_blocking(check);
}

Task<std::optional<ServiceInstance>> find_instance(std::shared_ptr<Reconciler::State> state,
                                                   const CurrentManifest* manifest, std::string name) {
  const manifest::Service* declared = nullptr;
  if (*manifest) {
    if (auto it = (*manifest)->services.find(name); it != (*manifest)->services.end()) declared = &it->second;
  }
  // A query only shows: a marker unreadable now (the store logged why)
  // shows as none.
  auto loaded = co_await state->store->load(name);
  const std::optional<InstanceMarker> marker = loaded ? std::move(*loaded) : std::nullopt;
  if (declared) {
    if (!marker) co_return co_await not_running(state, *declared);
    if (auto converted = InstanceDiscovery::marker_to_instance(*marker)) {
      converted->service = *declared;
      auto notes = co_await state->leaderless.read();
      apply_leaderless(*notes, name, *converted);
      show_stopping(*state, name, *converted);
      co_return std::move(*converted);
    }
  }
  if (!marker) co_return std::nullopt;
  auto converted = InstanceDiscovery::marker_to_instance(*marker);
  if (!converted) co_return std::nullopt;
  auto notes = co_await state->leaderless.read();
  apply_leaderless(*notes, name, *converted);
  show_stopping(*state, name, *converted);
  if (*manifest && !declared) show_leaving(*state, *converted);
  co_return std::move(*converted);
}

namespace {

Task<SharedMarkers> cached_markers(std::shared_ptr<Reconciler::State> state, std::string_view failure) {
  auto markers = co_await state->store->load_all();
  if (markers) co_return *markers;
  log::error(kReconcilerTarget, fmt::runtime(failure), markers.error().to_string());
  co_return std::make_shared<const MarkerMap>();
}

// The last `lines` lines of one log file, or nothing when it is not there,
// as a reading of the whole file line by line would give them: each line
// without its "\n" (and a "\r" before it), a last line without one counted
// too. Read backwards from the end, a block at a time, until the lines are
// there: a listing of 100 lines never reads a log of megabytes whole. Bytes
// that are not UTF-8 (services print bytes) become U+FFFD.
Result<std::vector<std::string>> tail_lines(const std::filesystem::path& path, std::size_t lines) {
  constexpr std::size_t kBlock = 64 * 1024;
  if (lines == 0) return std::vector<std::string>{};
  utils::os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return unexpected(BrindleError::io(error::IoError::from_errno(errno)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(BrindleError::io(error::IoError::from_errno(errno)));
  auto offset = static_cast<std::uint64_t>(st.st_size);
  std::string tail;
  // Line ends in `tail`, but for a last byte that ends the file's last line.
  std::size_t ends = 0;
  while (offset > 0 && ends < lines) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, offset));
    std::string block(take, '\0');
    std::size_t got = 0;
    while (got < take) {
      ssize_t n = ::pread(fd.get(), block.data() + got, take - got, static_cast<off_t>(offset - take + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return unexpected(BrindleError::io(error::IoError::from_errno(errno)));
      if (n == 0) break;  // shrank meanwhile
      got += static_cast<std::size_t>(n);
    }
    block.resize(got);
    offset -= take;
    ends += static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n'));
    if (tail.empty() && !block.empty() && block.back() == '\n') --ends;
    tail.insert(0, block);
  }
  std::vector<std::string> all;
  std::size_t start = 0;
  // Not at the file's start: the first piece is a part of a line.
  if (offset > 0) start = tail.find('\n') + 1;
  while (start < tail.size()) {
    std::size_t end = tail.find('\n', start);
    if (end == std::string::npos) end = tail.size();
    std::string_view line(tail.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    all.push_back(utf8_lossy(line));
    start = end + 1;
  }
  if (all.size() > lines) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(lines));
  return all;
}

Task<Result<void>> append_log(std::vector<LogEntry>& out, std::optional<std::filesystem::path> path, std::size_t lines,
                              std::string_view level, LogSource source) {
  if (!path) co_return Result<void>{};
  auto read = [p = *path, lines] { return tail_lines(p, lines); };
  auto taken = co_await runtime::run_blocking(read);
  if (!taken) co_return unexpected(std::move(taken).error());
  for (auto& message : *taken) {
    out.push_back(LogEntry{utils::now_utc(), std::string(level), std::move(message), source});
  }
  co_return Result<void>{};
}

void count_state(ReconcilerStatus& s, ServiceState state) {
  switch (state) {
    case ServiceState::Running: ++s.services_running; break;
    case ServiceState::Stopped:
    case ServiceState::Stopping: ++s.services_stopped; break;
    case ServiceState::Failed: ++s.services_failed; break;
    case ServiceState::Starting:
    case ServiceState::Downloading: ++s.services_starting; break;
  }
}

void count_marker(ReconcilerStatus& s, const LeaderlessNotes& notes, const InstanceMarker& marker) {
  auto converted = InstanceDiscovery::marker_to_instance(marker);
  if (converted) {
    apply_leaderless(notes, marker.service_name, *converted);
    count_state(s, converted->status.state);
  } else {
    ++s.services_stopped;
  }
}

}  // namespace

Task<std::optional<ServiceInstance>> Reconciler::get_service(std::string name) const {
  const auto manifest = published_manifest(*state_);
  auto found = co_await find_instance(state_, &*manifest, std::move(name));
  co_return found;
}

Task<std::vector<ServiceInstance>> Reconciler::list_services() const {
  SharedMarkers markers = co_await cached_markers(state_, "Failed to load service markers: {}");
  LeaderlessNotes notes;
  {
    auto cell = co_await state_->leaderless.read();
    notes = *cell;
  }
  const auto manifest = published_manifest(*state_);
  std::vector<ServiceInstance> out;
  if (!*manifest) {
    for (const auto& [name, marker] : *markers) {
      auto converted = InstanceDiscovery::marker_to_instance(marker);
      if (!converted) {
        log::warn(kReconcilerTarget, "Failed to convert marker for {}: {}", name, converted.error().to_string());
        continue;
      }
      apply_leaderless(notes, name, *converted);
      show_stopping(*state_, name, *converted);
      out.push_back(std::move(*converted));
    }
    co_return out;
  }
  const auto& services = (*manifest)->services;
  out.reserve(services.size());
  for (const auto& [name, service] : services) {
    auto it = markers->find(name);
    if (it == markers->end()) {
      out.push_back(co_await not_running(state_, service));
      continue;
    }
    auto converted = InstanceDiscovery::marker_to_instance(it->second);
    if (!converted) {
      log::warn(kReconcilerTarget, "Failed to convert marker for {}: {}, using Stopped status", name,
                converted.error().to_string());
      out.push_back(not_running_instance(service, false));
      continue;
    }
    converted->service = service;
    apply_leaderless(notes, name, *converted);
    show_stopping(*state_, name, *converted);
    out.push_back(std::move(*converted));
  }
  for (const auto& [name, marker] : *markers) {
    if (services.contains(name)) continue;
    auto converted = InstanceDiscovery::marker_to_instance(marker);
    if (!converted) {
      log::warn(kReconcilerTarget, "Failed to convert orphaned marker for {}: {}", name, converted.error().to_string());
      continue;
    }
    apply_leaderless(notes, name, *converted);
    show_stopping(*state_, name, *converted);
    show_leaving(*state_, *converted);
    out.push_back(std::move(*converted));
  }
  co_return out;
}

Task<Result<std::vector<LogEntry>>> Reconciler::list_service_logs(std::string name,
                                                                  std::optional<std::size_t> lines) const {
  std::optional<ServiceInstance> instance;
  {
    const auto manifest = published_manifest(*state_);
    if (!*manifest) co_return unexpected(BrindleError::manifest(std::string(kNoManifest)));
    if (!(*manifest)->services.contains(name)) {
      co_return unexpected(BrindleError::service(name, std::string(kNotInManifest)));
    }
    instance = co_await find_instance(state_, &*manifest, name);
  }
  std::vector<LogEntry> entries;
  if (!instance) {
    log::debug(kReconcilerTarget, "Service '{}' not running, no logs available", name);
    co_return entries;
  }
  // A stopped or failed binary service has no marker to name its logs, but
  // they are still in its directory: what it printed before it ended is
  // what its user wants to read.
  if (!instance->status.stdout_path && !instance->status.stderr_path &&
      instance->service.service_type() == manifest::ServiceType::Binary) {
    const auto dir = state_->controller->service_dir(instance->service.name);
    instance->status.stdout_path = dir / kStdoutLogName;
    instance->status.stderr_path = dir / kStderrLogName;
  }
  const std::size_t n = lines.value_or(kDefaultLogLines);
  // A notice its log could not take yet ends that log's lines: the gap it
  // tells of is there.
  auto kept = [&](const std::optional<std::filesystem::path>& path, LogSource source) {
    if (!path) return;
    for (auto& notice : state_->controller->log_notices()->kept(*path)) {
      entries.push_back(LogEntry{notice.at, std::string(kKeptNoticeLevel), std::move(notice.text), source});
    }
  };
  auto out = co_await append_log(entries, instance->status.stdout_path, n, "info", LogSource::Stdout);
  if (!out) co_return unexpected(std::move(out).error());
  kept(instance->status.stdout_path, LogSource::Stdout);
  auto err = co_await append_log(entries, instance->status.stderr_path, n, "error", LogSource::Stderr);
  if (!err) co_return unexpected(std::move(err).error());
  kept(instance->status.stderr_path, LogSource::Stderr);
  co_return entries;
}

Task<Result<HealthInfo>> Reconciler::check_health_service(std::string name) const {
  manifest::Service service;
  std::optional<ServiceInstance> instance;
  {
    const auto manifest = published_manifest(*state_);
    const manifest::Service* declared = nullptr;
    if (*manifest) {
      if (auto it = (*manifest)->services.find(name); it != (*manifest)->services.end()) declared = &it->second;
    }
    if (!declared) co_return unexpected(BrindleError::service_not_found(name));
    service = *declared;
    instance = co_await find_instance(state_, &*manifest, name);
  }
  if (!instance) co_return unexpected(BrindleError::service(name, std::string(kNotRunning)));
  auto checked = co_await state_->health_checker.check(*instance, service.health_check);
  if (!checked) co_return unexpected(std::move(checked).error());
  if (auto marker = co_await state_->store->load(name); marker && *marker) {
    (*marker)->health = *checked;
    count_from_health_failure(**marker, instance->status.health, service.restart);
    auto saved = co_await state_->store->save(std::move(**marker));
    if (!saved) {
      log::warn(kReconcilerTarget, "Failed to save health check update for {}: {}", name, saved.error().to_string());
    }
  }
  co_return std::move(checked).value();
}

Task<ReconcilerStatus> Reconciler::get_status() const {
  SharedMarkers markers = co_await cached_markers(state_, "Failed to load service markers for status: {}");
  LeaderlessNotes notes;
  {
    auto cell = co_await state_->leaderless.read();
    notes = *cell;
  }
  ReconcilerStatus s;
  {
    const auto manifest = published_manifest(*state_);
    if (!*manifest) {
      for (const auto& [name, marker] : *markers) count_marker(s, notes, marker);
      s.services_total = markers->size();
    } else {
      const auto& services = (*manifest)->services;
      for (const auto& [name, service] : services) {
        if (auto it = markers->find(name); it != markers->end()) {
          count_marker(s, notes, it->second);
        } else if (state_->controller->last_failed_start(name, service.calculate_runtime_hash())) {
          ++s.services_failed;
        } else if (co_await state_->controller->is_downloading(name)) {
          ++s.services_starting;
        } else {
          ++s.services_stopped;
        }
      }
      std::size_t orphans = 0;
      for (const auto& [name, marker] : *markers) {
        if (services.contains(name)) continue;
        if (leaving(*state_)) {
          count_state(s, ServiceState::Stopping);
        } else {
          count_marker(s, notes, marker);
        }
        ++orphans;
      }
      s.services_total = services.size() + orphans;
      s.manifest_version = (*manifest)->version;
    }
  }
  {
    auto last = co_await state_->last_reconciliation_at.read();
    s.last_reconciliation_at = *last;
  }
  if (s.last_reconciliation_at) {
    const auto interval = state_->config.reconcile_interval_duration().value_or(kFallbackInterval);
    const auto step = interval > Timestamp::max() - *s.last_reconciliation_at ? kFallbackInterval : interval;
    s.next_reconciliation_at = *s.last_reconciliation_at + step;
  }
  const bool running = co_await is_running();
  s.status = running ? ReconcilerStatusEnum::Running : ReconcilerStatusEnum::Stopped;
  s.data_dir_error = state_->unwritable->refused();
  co_return s;
}

}  // namespace brindle::reconciler
