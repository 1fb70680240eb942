// The start of one service: port test, binary start, marker.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/ranges.h>

#include "reconciler/controller/controller.hpp"
#include "reconciler/state/followed.hpp"
#include "reconciler/state/marker_files.hpp"
#include "reconciler/controller/child_tasks.hpp"
#include "reconciler/controller/log_relay.hpp"
#include "reconciler/static_site/tree.hpp"
#include "runtime/runtime.hpp"
#include "utils/log/log.hpp"
#include "utils/os/spawn.hpp"
#include "utils/os/unique_fd.hpp"
#include "utils/text/text.hpp"
#include "utils/text/time.hpp"
#include "utils/os/private_files.hpp"

namespace brindle::reconciler {
namespace {

namespace fs = std::filesystem;
using utils::os::UniqueFd;

// A fixed text, so the log does not give away the length of what it hides.
constexpr std::string_view kMaskText = "***";

std::string io_text(int err) { return error::IoError::from_errno(err).to_string(); }

// Whether a TCP listener could bind 0.0.0.0:port (address reuse on).
bool port_bindable(std::uint16_t port) {
  // The descriptor closes on each return, which frees the port again before the service itself has
  // to bind it. Any failed step, even creating the socket, counts as not bindable.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  int one = 1;
  // With address reuse, old connections in TIME_WAIT do not make the port look taken; a socket
  // that listens on it still does.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
  // Binding alone does not settle it: with address reuse two sockets can be bound to one port, and
  // the conflict then shows only when listening.
  return ::listen(fd.get(), 1) == 0;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // An empty `what` is found at every position, so the loop below would insert `with` for ever.
  if (what.empty()) return;
  // The search goes on behind the inserted text, so the replacement is never searched itself.
  // Hiding "ab" in "xabab" finds it at 1, gives "x***ab", resumes at 1 + 3 = 4 and ends with
  // "x******".
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// The relay of one service's output, or why it could not start: a start
// fails on it before the service is spawned.
Result<StartedLogRelay> open_log_relay(const std::string& service_name, const fs::path& stdout_path,
                                       const fs::path& stderr_path, utils::RotationLimits limits) {
  auto failed = [&](std::string detail) {
    return unexpected(BrindleError::service(service_name, fmt::format("Failed to start log relay: {}", detail)));
  };
  auto program = find_log_relay();
  if (!program) return failed(std::move(program).error());
  // The relay works from the root: relative log paths would miss.
  std::error_code ec;
  const utils::LogRelayCommand command{fs::absolute(stdout_path, ec), fs::absolute(stderr_path, ec), limits};
  if (ec) return failed(error::IoError{ec, {}}.to_string());
  auto relay = start_log_relay(*program, command);
  if (!relay) return failed(std::move(relay).error());
  return std::move(relay).value();
}

}  // namespace

// Builds the text for the debug log. Of the environment only the names are printed, never the
// values, and they are sorted so that the same settings give the same text whatever the order of
// the map.
std::string describe_command(const fs::path& program, const std::vector<std::string>& args, const fs::path& working_dir,
                             const manifest::StringMap& env, const std::optional<std::string>& mask) {
  std::vector<std::string> names;
  names.reserve(env.size());
  for (const auto& [name, value] : env) names.push_back(name);
  std::sort(names.begin(), names.end());
  std::string text = fmt::format("program={:?} args=[", program.string());
  for (std::size_t i = 0; i < args.size(); ++i) text += fmt::format("{}{:?}", i ? ", " : "", args[i]);
  text += fmt::format("] cwd={:?} env=[{}]", working_dir.string(), fmt::join(names, ", "));
  // Done on the finished text, so that it covers the program, the arguments, the directory and the
  // variable names alike.
  if (mask) replace_all(text, *mask, kMaskText);
  return text;
}

// The bind test alone decides whether the port is free. The markers are read only after it failed,
// to name the holder in the error; if they cannot be read, that error is returned instead.
runtime::Task<Result<void>> ServiceController::check_port(std::string service_name, std::uint16_t port) const {
  if (port_bindable(port)) {
    log::debug(kControllerTarget, "Port {} is available", port);
    co_return Result<void>{};
  }
  auto markers = co_await store_->load_all();
  if (!markers) co_return unexpected(std::move(markers).error());
  std::optional<std::string> owner;
  for (const auto& [name, marker] : **markers) {
    std::optional<std::uint16_t> held;
    if (marker.service_type == "binary" && marker.process) held = marker.process->port;
    if (marker.service_type == "static" && marker.static_info) held = marker.static_info->port;
    // An empty `held` never equals a port, so markers without one are passed over. The service's
    // own marker is not left out: if it records the port, the message names the service itself.
    if (held == port) owner = marker.service_name;
  }
  if (owner) {
    co_return unexpected(
        BrindleError::service(service_name, fmt::format("Port {} is already in use by service '{}'", port, *owner)));
  }
  co_return unexpected(
      BrindleError::service(service_name, fmt::format("Port {} is already in use by an unknown process", port)));
}

// Brings up the process but writes no marker; start_and_record does that with the returned info.
// The order matters: files and directory first, then the relay, whose pipes the child needs as its
// output, and the child last, so that a failure in an earlier step leaves no service running.
runtime::Task<Result<ProcessInfo>> ServiceController::start_binary(manifest::Service service,
                                                                   std::optional<std::string> secret_to_mask) const {
  const auto* config = service.config.binary();
  if (!config) co_return unexpected(BrindleError::service(service.name, "Not a binary service"));
  if (!config->binary) co_return unexpected(BrindleError::service(service.name, "Binary service has no binary specified"));

  auto dir = co_await download_and_extract(service);
  if (!dir) co_return unexpected(std::move(dir).error());

  // Joining with an absolute path drops the left side: "/data/app" and "bin/run" give
  // "/data/app/bin/run", but "/data/app" and "/opt/run" give "/opt/run". The test on the tree
  // below exists for such results.
  const fs::path executable = *dir / *config->binary;
  if (!path_exists(executable)) {
    co_return unexpected(BrindleError::file_system(executable, fmt::format("Binary '{}' not found", *config->binary)));
  }
  // Only a file of the service's own tree is made executable: a binary
  // named out of it (an absolute path, "..", a link) is a file the engine
  // has no business changing, and is run as it is.
  std::error_code tree_ec;
  // Links in the tree's own path are resolved first, so that real paths are compared. If that
  // fails, `inside` stays empty and the mode is left alone.
  const fs::path real_tree = fs::canonical(*dir, tree_ec);
  const std::optional<fs::path> inside = tree_ec ? std::nullopt : resolve_inside(real_tree, executable);
  if (inside) {
    struct stat st{};
    if (::stat(inside->c_str(), &st) != 0) {
      co_return unexpected(
          BrindleError::file_system(executable, fmt::format("Failed to get binary metadata: {}", io_text(errno))));
    }
    // The mask strips the file type and keeps the permission and special bits, to which execution
    // for all is added: 0100644 becomes 0644 and then 0755. Anything but a regular file keeps its
    // mode.
    if (S_ISREG(st.st_mode) && ::chmod(inside->c_str(), (st.st_mode & 07777) | 0111) != 0) {
      co_return unexpected(
          BrindleError::file_system(executable, fmt::format("Failed to set execute permission: {}", io_text(errno))));
    }
  }

  const fs::path work_dir = service_dir(service.name);
  const std::error_code ec = utils::os::create_private_directories(work_dir);
  if (ec) {
    co_return unexpected(BrindleError::file_system(
        work_dir, fmt::format("Failed to create service data directory: {}", error::IoError{ec, {}}.to_string())));
  }

  const fs::path stdout_path = work_dir / kStdoutLogName;
  const fs::path stderr_path = work_dir / kStderrLogName;
  // What an ended relay could not say goes before the new run's lines.
  if (!log_notices_->empty()) {
    // Writing files blocks, so it runs off the executor. It is awaited before the relay starts,
    // because the relay then writes to the same two files.
    auto write_out = [notices = log_notices_, logs = std::vector{stdout_path, stderr_path}] { notices->write_out(logs); };
    co_await runtime::run_blocking(write_out);
  }
  auto relay = open_log_relay(service.name, stdout_path, stderr_path,
                              {max_log_file_size_, static_cast<std::size_t>(max_log_files_)});
  if (!relay) co_return unexpected(std::move(relay).error());
  auto ex = co_await runtime::asio::this_coro::executor;
  // The relay is watched from here on, before the service exists, so that it is followed even if
  // the spawn below fails. Only its diagnostics pipe moves to the watch; the two output pipes are
  // still needed for the child.
  spawn_log_relay_watch(ex, relay->pid, std::move(relay->diagnostics), {stdout_path, stderr_path, log_notices_});

  utils::os::SpawnOptions options;
  options.program = executable;
  options.args = config->args;
  options.working_dir = work_dir;
  options.env_mode = utils::os::EnvMode::InheritWithOverrides;
  options.env.assign(config->env.begin(), config->env.end());
  // Last, so that it wins over a namesake of the service's own.
  const std::string mark = utils::uuid_v4();
  options.env.emplace_back(std::string(kInstanceMarkVariable), mark);
  // The group's number is then the child's PID, which is why the recorded PID serves as the target
  // of group signals here and in the stop.
  options.own_process_group = true;
  options.stdin_from = utils::os::Input::Null;
  // The descriptors are only lent to the options; `relay` must keep them open until the spawn has
  // returned.
  options.stdout_to = utils::os::Output::descriptor(relay->stdout_pipe.get());
  options.stderr_to = utils::os::Output::descriptor(relay->stderr_pipe.get());

  log::debug(kControllerTarget, "Spawning process: {}",
             describe_command(executable, config->args, work_dir, config->env, secret_to_mask));
  auto child = utils::os::spawn(options);
  // The engine keeps no end of the service's pipes: they outlive it with the relay.
  relay->stdout_pipe.reset();
  relay->stderr_pipe.reset();
  // Tested only after both resets, so that a failed spawn closes the write ends too and the relay
  // sees the end of its input.
  if (!child) {
    co_return unexpected(
        BrindleError::service(service.name, fmt::format("Failed to spawn process: {}", child.error().to_string())));
  }
  // The PID is stored unsigned and later used as a signal target, where zero or a negative number
  // would mean something other than this child.
  if (child->pid <= 0) co_return unexpected(BrindleError::service(service.name, "Failed to get PID"));
  const pid_t pid = child->pid;
  log::info(kControllerTarget, "Started binary service '{}' with PID {}", service.name, pid);

  spawn_child_reaper(ex, pid, store_, service.name, system_, locks_);

  ProcessInfo info;
  info.pid = static_cast<std::uint32_t>(pid);
  info.port = config->port;
  info.binary_path = executable;
  info.env = config->env;
  info.args = config->args;
  // The stop compares this time with the start of whatever then has the PID, to tell this process
  // from a later one with the same number.
  info.started_at = utils::now_utc();
  info.stdout_path = stdout_path;
  info.stderr_path = stderr_path;
  // The same value the child carries in its environment, which ties the record to this one start.
  info.mark = mark;
  co_return info;
}

// Runs start_once and keeps the table of failed starts in step with its result: a success erases
// the service's entry, a failure is noted. The two download messages arrive as errors as well but
// are not noted.
runtime::Task<Result<ServiceInstance>> ServiceController::start(manifest::Service service,
                                                                std::optional<std::string> secret_to_mask,
                                                                std::optional<RestartInfo> restart) const {
  // `service` is moved away in the next statement, while the bookkeeping after it still needs the
  // declaration.
  manifest::Service declared = service;
  auto started = co_await start_once(std::move(service), std::move(secret_to_mask), std::move(restart));
  if (started) {
    // No co_await may come within this scope: a std::mutex has to be unlocked by the thread that
    // locked it, and a coroutine can resume on another.
    std::lock_guard lock(failed_starts_->mutex);
    failed_starts_->by_name.erase(declared.name);
  } else if (const auto& message = started.error().message();
             message != kDownloadStarted && message != kDownloadInProgress) {
    note_failed_start(declared, started.error().to_string());
  }
  co_return started;
}

runtime::Task<Result<ServiceInstance>> ServiceController::start_once(manifest::Service service,
                                                                     std::optional<std::string> secret_to_mask,
                                                                     std::optional<RestartInfo> restart) const {
  log::info(kControllerTarget, "Starting service: {}", service.name);
  // The name becomes part of the service's directory path, so it is checked before anything is
  // built from it.
  if (!is_plain_component(service.name)) {
    co_return unexpected(
        BrindleError::file_system(data_dir_ / kServicesDirName, manifest::invalid_service_name_text(service.name)));
  }
  const std::optional<std::uint16_t> port = service.config.port();
  if (port) {
    auto free = co_await check_port(service.name, *port);
    if (!free) co_return unexpected(std::move(free).error());
  }

  // Taken here, before the task exists, so that wait_for_starts never misses
  // a section about to begin.
  auto gate = co_await start_gate_->read();
  auto ex = co_await runtime::asio::this_coro::executor;
  // Copied because `service` moves into the task, and the error for a failed join still has to
  // name it.
  const std::string name = service.name;
  auto section = runtime::spawn(
      ex, start_and_record(std::move(service), std::move(secret_to_mask), std::move(restart), std::move(gate)));
  // Two results are nested here: the outer one fails if the task itself broke down, the inner one
  // is the outcome of the start.
  auto joined = co_await std::move(section).join();
  if (!joined) {
    co_return unexpected(BrindleError::service(name, fmt::format("Start task failed: {}", joined.error().to_string())));
  }
  co_return std::move(joined).value();
}

// Each start holds the read side of the gate until its marker is saved or it has failed. The write
// side is granted only once those are gone, and it is given back as soon as this returns, so later
// starts are not held up.
runtime::Task<void> ServiceController::wait_for_starts() const {
  auto all = co_await start_gate_->write();
}

// `gate` is held as a parameter, so each early return releases it as well. On the way past the
// first branch exactly one of `process` and `static_info` is set, and the rest of the function
// relies on that.
runtime::Task<Result<ServiceInstance>> ServiceController::start_and_record(manifest::Service service,
                                                                           std::optional<std::string> secret_to_mask,
                                                                           std::optional<RestartInfo> restart,
                                                                           runtime::ReadGuard<std::monostate> gate) const {
  const std::optional<std::uint16_t> port = service.config.port();
  std::optional<ProcessInfo> process;
  std::optional<StaticInfo> static_info;
  if (service.service_type() == manifest::ServiceType::Binary) {
    auto started = co_await start_binary(service, secret_to_mask);
    if (!started) co_return unexpected(std::move(started).error());
    process = std::move(started).value();
  } else {
    auto started = co_await start_static(service);
    if (!started) co_return unexpected(std::move(started).error());
    static_info = std::move(started).value();
  }

  InstanceMarker marker;
  marker.service_name = service.name;
  marker.service_type = std::string(manifest::service_type_text(service.service_type()));
  marker.service_runtime_hash = service.calculate_runtime_hash();
  marker.process = process;
  marker.static_info = static_info;
  // Stays zero when the delay is missing, cannot be parsed or is not positive.
  std::chrono::nanoseconds delay{0};
  if (auto parsed = service.health_check.delay_duration(); parsed && *parsed > std::chrono::nanoseconds::zero()) {
    delay = *parsed;
  }
  // The check below compares the delay with the room left up to the maximum, since adding first
  // could already overflow.
  const Timestamp now = utils::now_utc();
  // A delay the time type cannot add counts as zero.
  if (delay > Timestamp::max() - now) delay = std::chrono::nanoseconds::zero();
  marker.health.status = HealthStatus::unknown();
  // With a start at 12:00:00 and a delay of 30 seconds, the first check is due at 12:00:30.
  marker.health.next_check = now + delay;
  marker.restart = restart.value_or(RestartInfo{});
  marker.created_at = utils::now_utc();
  marker.updated_at = utils::now_utc();

  auto saved = co_await store_->save(marker);
  if (!saved) {
    // Nothing would ever find or stop an instance without its marker.
    if (process) {
      log::warn(kControllerTarget, "Ending process group {} of service '{}': its marker could not be saved",
                process->pid, service.name);
      (void)system_.signaller->signal_group(process->pid, SIGKILL);
    } else {
      // The entry start_static put into the registry is taken out under the lock, but the signal
      // is sent after the lock is released. The server's end is not waited for.
      std::optional<StaticServerEntry> entry;
      {
        auto servers = co_await static_servers_->write();
        if (auto node = servers->extract(service.name)) entry.emplace(std::move(node.mapped()));
      }
      if (entry) (void)entry->second.send(std::monostate{});
    }
    co_return unexpected(std::move(saved).error());
  }
  // From here the marker tells others about the instance, so wait_for_starts need not wait for the
  // result to be put together.
  gate.unlock();

  ServiceInstance instance{service, {}};
  if (process) {
    instance.status = ServiceStatus::from_process_info(*process, port);
  } else {
    // Without a process the start was a static one, so `static_info` is set.
    instance.status.state = ServiceState::Running;
    instance.status.port = static_info->port;
    instance.status.started_at = static_info->mounted_at;
  }
  log::info(kControllerTarget, "Service '{}' started successfully", service.name);
  co_return instance;
}

}  // namespace brindle::reconciler
