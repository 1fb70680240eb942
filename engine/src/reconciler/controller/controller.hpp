#pragma once
// The service controller: the one object through which the engine starts
// and stops services. It holds the instance store, the data and cache
// directories, the running static servers, the in-memory record of archive
// downloads, the log rotation limits and the operating-system tables that the
// stop side reads and signals through.
// The folder is reached only through this header (the output pump is
// the start's own).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "manifest/service.hpp"
#include "reconciler/state/log_notices.hpp"
#include "reconciler/state/marker.hpp"
#include "reconciler/state/service_locks.hpp"
#include "reconciler/state/store.hpp"
#include "reconciler/state/types.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "utils/os/system.hpp"

namespace brindle::reconciler {

inline constexpr std::string_view kControllerTarget = "brindle::reconciler::controller";
// A stop that could not tell whether the recorded process still runs (the
// system refused a read of /proc): the PID and the system's text.
inline constexpr std::string_view kProcessUnjudged =
    "Cannot tell whether PID {} is still the recorded process: {}. Marker preserved for retry.";

// The stop's lines about a group that has only zombies left (ended
// processes that a parent which never reaps, such as a container's shell as
// PID 1, leaves in the table) and the one before SIGKILL.
inline constexpr std::string_view kZombieGroupEnded =
    "Process group {} has only zombies left after {} iterations - considered dead";
inline constexpr std::string_view kNotGraceful = "Process group {} did not terminate gracefully, sending SIGKILL";
// The stop of what a service left outside its group when it daemonized.
inline constexpr std::string_view kStoppingFollowed =
    "Stopping {} process(es) that service '{}' left outside its process group";
inline constexpr std::string_view kFollowingAtStop =
    "Service '{}' left its process group before it was followed; stopping {} of its process(es) too";
inline constexpr std::string_view kFollowedUnrecorded = "Failed to record the processes of service '{}': {}";
inline constexpr std::string_view kFollowedEnded = "Processes of service '{}' outside its group ended after {} iterations";
// A stop that found nothing of the instance running, while another process
// holds its port: a program that left its group unfollowed, or a stranger.
// Neither is waited for; the marker stays, so nothing starts beside it.
inline constexpr std::string_view kPortHeldOutsideGroup =
    "Port {} is held by PID {}, which is not the service's process: {}. Marker preserved for retry.";
inline constexpr std::string_view kFollowedSurvived =
    "Process {} of service '{}' survived SIGKILL after 10 seconds";

// A start's failures while its archive is being fetched: not failures of
// the service, which the status shows as Downloading meanwhile.
inline constexpr std::string_view kDownloadInProgress = "Download in progress";
inline constexpr std::string_view kDownloadStarted = "Download started in background";

// A binary service's two logs, in its directory of the data directory; they
// stay there after the service has ended.
inline constexpr std::string_view kStdoutLogName = "stdout.log";
inline constexpr std::string_view kStderrLogName = "stderr.log";

// The text of a service's last failed start and the runtime hash of the
// declaration it was for; in memory only.
struct FailedStart {
  std::string text;
  std::string runtime_hash;
};
struct FailedStarts {
  std::mutex mutex;
  std::unordered_map<std::string, FailedStart> by_name;

  void note(const std::string& name, FailedStart failed) {
    std::lock_guard lock(mutex);
    by_name.insert_or_assign(name, std::move(failed));
  }
};

// The outcome of one service's archive download; in memory only.
struct DownloadResult {
  enum class Kind { Completed, Failed, InProgress };
  Kind kind = Kind::InProgress;
  std::filesystem::path path;  // Completed: the unpacked tree
  std::string error;           // Failed: the failure text

  static DownloadResult completed(std::filesystem::path p) { return {Kind::Completed, std::move(p), {}}; }
  static DownloadResult failed(std::string text) { return {Kind::Failed, {}, std::move(text)}; }
  static DownloadResult in_progress() { return {Kind::InProgress, {}, {}}; }

  friend bool operator==(const DownloadResult&, const DownloadResult&) = default;
};

using DownloadResults = std::unordered_map<std::string, DownloadResult>;
using DownloadResultsLock = runtime::AsyncRwLock<DownloadResults>;

// A static site's server task and its shutdown sender.
using StaticServerEntry = std::pair<runtime::TaskHandle<void>, runtime::OneShotSender<std::monostate>>;
using StaticServers = std::unordered_map<std::string, StaticServerEntry>;
using StaticServersLock = runtime::AsyncRwLock<StaticServers>;

// The running download tasks by service name, so that a shutdown can cancel
// them instead of waiting for their transfer timeout.
struct DownloadTasks {
  struct Entry {
    runtime::TaskHandle<void> task;
    std::filesystem::path cache_dir;  // removed when the download is cancelled
    // Held for writing by the task to its end, after its outcome is recorded.
    std::shared_ptr<runtime::AsyncRwLock<>> finished;
  };
  std::mutex mutex;
  std::unordered_map<std::string, Entry> tasks;
  std::size_t running = 0;  // download tasks between their start and their end
};

class ServiceController {
 public:
  static constexpr std::uint64_t kMaxLogFileSize = 10485760;
  static constexpr std::uint64_t kMaxLogFiles = 5;

  // Touches no file and creates no directory. `system`: the process and
  // socket tables and the signaller of the stop side (fakes in tests).
  // `locks`: the services' locks of the engine's other writers of markers,
  // which the reaper of a service's process takes to record what it left.
  ServiceController(std::shared_ptr<InstanceStore> store, std::filesystem::path data_dir,
                    std::filesystem::path cache_dir,
                    utils::os::System system = utils::os::System::linux_system(), ServiceLocks locks = {});
  ServiceController(const ServiceController&) = delete;
  ServiceController& operator=(const ServiceController&) = delete;

  // Download bookkeeping: each holds its lock for one map access.
  runtime::Task<bool> is_downloading(std::string name) const;
  runtime::Task<void> set_download_result(std::string name, DownloadResult result) const;
  runtime::Task<void> clear_download_result(std::string name) const;
  // A copy of the recorded result, if any.
  runtime::Task<std::optional<DownloadResult>> download_result(std::string name) const;

  // The unpacked archive's directory, or an error at once while it is not
  // there yet (a background download is then started or still running).
  runtime::Task<Result<std::filesystem::path>> download_and_extract(manifest::Service service) const;
  // Completes once the download task of `name` that runs now (if any) has
  // recorded its outcome.
  runtime::Task<void> wait_for_download(std::string name) const;

  // Starts a service that is not running and records its marker.
  // `secret_to_mask`: a text (the per-run secret) masked wherever the spawned
  // command is logged; the controller cannot know it otherwise. `restart`:
  // the new marker's restart record (zeroed when absent). From the spawn to
  // the saved marker the start runs as a task of its own: a caller that is
  // cancelled or times out never leaves a child without its marker.
  // A failure (but for a download still on its way) is kept as the
  // service's last failed start until a start succeeds.
  runtime::Task<Result<ServiceInstance>> start(manifest::Service service,
                                               std::optional<std::string> secret_to_mask = std::nullopt,
                                               std::optional<RestartInfo> restart = std::nullopt) const;
  // The last failed start's text, while no start has succeeded since and
  // the declaration is the one it was for (`runtime_hash`); a failed
  // download counts from its end, its retries' downloads included.
  std::optional<std::string> last_failed_start(const std::string& name, const std::string& runtime_hash) const;
  // Completes once no start is inside its spawn-to-marker section.
  runtime::Task<void> wait_for_starts() const;
  // Cancels every archive download in progress: each transfer stops within
  // about a second, leaves no partial file, and its in-progress record is
  // dropped so that a later start downloads again.
  runtime::Task<void> cancel_downloads() const;
  // The same for these services alone (they left the manifest): returns once
  // each one's fetch helper has ended and its cache is gone.
  runtime::Task<void> cancel_downloads_of(std::vector<std::string> names) const;

  // The port test bind; on failure names the marker that holds the port.
  runtime::Task<Result<void>> check_port(std::string service_name, std::uint16_t port) const;
  runtime::Task<Result<ProcessInfo>> start_binary(manifest::Service service,
                                                  std::optional<std::string> secret_to_mask = std::nullopt) const;
  // Spawns the site's server and registers it (replacing, and so shutting
  // down, an earlier server of the same name); the socket is bound later by
  // the server's own task.
  runtime::Task<Result<StaticInfo>> start_static(manifest::Service service) const;

  // Ends the running instance (by its marker's type), waits until its
  // recorded port is free and only then removes its marker. Without a marker
  // nothing is signalled, whoever holds the port; nor is a recorded PID that
  // is no longer the recorded process (System::identify). `forced_timeout`
  // caps the service's own grace period.
  runtime::Task<Result<void>> stop(manifest::Service service, std::chrono::nanoseconds forced_timeout) const;
  // The stop, then, only if it succeeded, the start.
  runtime::Task<Result<ServiceInstance>> restart(manifest::Service service, std::chrono::nanoseconds forced_timeout,
                                                 std::optional<std::string> secret_to_mask = std::nullopt,
                                                 std::optional<RestartInfo> restart = std::nullopt) const;
  // SIGTERM to the group led by `pid`, the grace probes of the whole group,
  // SIGKILL to what is left of it, and up to 20 probes after it. Fails only
  // when a member that is no zombie outlives SIGKILL by 10 s. A protected PID
  // is refused without any signal and counts as gone.
  runtime::Task<Result<void>> stop_process(std::string service_name, std::uint32_t pid,
                                           std::chrono::nanoseconds timeout) const;
  // SIGTERM to each process the service left outside its group (the
  // marker's `followed`, by their starts) and to their descendants, the
  // grace probes, SIGKILL to what is left and up to 20 probes after it;
  // zombies count as ended. Nothing to do when none of them runs.
  runtime::Task<Result<void>> stop_followed(std::string service_name, std::vector<FollowedProcess> followed,
                                            std::chrono::nanoseconds timeout) const;
  // The first holder of a socket on the local port (TCP or UDP, IPv4 or
  // IPv6, any state), or nothing. Reads the tables on the blocking pool.
  runtime::Task<Result<std::optional<std::uint32_t>>> check_port_ownership(std::uint16_t port) const;
  // Looks the port up now and then every 100 ms until it is free; a Timeout
  // error once `limit` has passed.
  runtime::Task<Result<void>> wait_for_port_release(std::uint16_t port, std::chrono::nanoseconds limit) const;

  const std::shared_ptr<InstanceStore>& store() const { return store_; }
  const utils::os::System& system() const { return system_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& cache_dir() const { return cache_dir_; }
  const std::shared_ptr<StaticServersLock>& static_servers() const { return static_servers_; }
  const std::shared_ptr<DownloadResultsLock>& download_results() const { return download_results_; }
  const std::shared_ptr<DownloadTasks>& download_tasks() const { return download_tasks_; }
  std::uint64_t max_log_file_size() const { return max_log_file_size_; }
  std::uint64_t max_log_files() const { return max_log_files_; }
  // The dropped-lines notices that ended relays could not write to their logs.
  const std::shared_ptr<LogNotices>& log_notices() const { return log_notices_; }

  // `<data_dir>/services/<name>`, `<cache_dir>/services/<name>/<source hash>`.
  std::filesystem::path service_dir(std::string_view name) const;
  std::filesystem::path service_cache_dir(const manifest::Service& service) const;

 private:
  runtime::Task<Result<ServiceInstance>> start_once(manifest::Service service, std::optional<std::string> secret_to_mask,
                                                    std::optional<RestartInfo> restart) const;
  void note_failed_start(const manifest::Service& service, std::string text) const;
  // The spawn-to-marker section of a start, run as a task of its own.
  runtime::Task<Result<ServiceInstance>> start_and_record(manifest::Service service,
                                                          std::optional<std::string> secret_to_mask,
                                                          std::optional<RestartInfo> restart,
                                                          runtime::ReadGuard<std::monostate> gate) const;

  std::shared_ptr<InstanceStore> store_;
  std::filesystem::path data_dir_;
  std::filesystem::path cache_dir_;
  std::shared_ptr<StaticServersLock> static_servers_;
  std::shared_ptr<DownloadResultsLock> download_results_;
  std::shared_ptr<DownloadTasks> download_tasks_;
  std::shared_ptr<FailedStarts> failed_starts_;
  std::shared_ptr<LogNotices> log_notices_ = std::make_shared<LogNotices>();
  // Held for reading by every start's spawn-to-marker section.
  std::shared_ptr<runtime::AsyncRwLock<>> start_gate_;
  utils::os::System system_;
  ServiceLocks locks_;
  std::uint64_t max_log_file_size_ = kMaxLogFileSize;
  std::uint64_t max_log_files_ = kMaxLogFiles;
};

// The grace period of a stop: the service's own, capped by the caller's.
std::chrono::nanoseconds effective_shutdown_timeout(std::chrono::nanoseconds service_timeout,
                                                    std::chrono::nanoseconds forced_timeout);
// Grace probes, 500 ms apart, for a timeout: its whole milliseconds over 500,
// at least 1.
std::uint64_t grace_probe_count(std::chrono::nanoseconds timeout);

// The one-line command description of the "Spawning process: " event:
// program, arguments, working directory and the names (never the values) of
// the variables set; every occurrence of a non-empty `mask` becomes "***".
std::string describe_command(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const std::filesystem::path& working_dir, const manifest::StringMap& env,
                             const std::optional<std::string>& mask);

}  // namespace brindle::reconciler
