#include "reconciler/controller/child_tasks.hpp"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <variant>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>

#include "reconciler/controller/controller.hpp"
#include "reconciler/state/followed.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "utils/log/log.hpp"
#include "utils/log/log_relay_command.hpp"
#include "utils/os/spawn.hpp"
#include "utils/text/time.hpp"

namespace brindle::reconciler {
namespace {

namespace asio = boost::asio;

constexpr std::chrono::milliseconds kRecheckPause{100};

// Reaped, or no longer ours to reap (someone else collected it). The
// status goes to `store` when there is one.
bool reaped(pid_t pid, const std::shared_ptr<InstanceStore>& store) {
  auto status = utils::os::try_reap(pid);
  if (status && *status && store) {
    const auto& s = **status;
    store->note_exit(static_cast<std::uint32_t>(pid), exit_text(s.signaled, s.signaled ? s.signal : s.code, utils::now_utc()));
  }
  return !status || status->has_value();
}

constexpr std::string_view kFollowingAtExit =
    "Service '{}' left its process group as its process ended; following {} of its process(es)";

// What the ended instance left, recorded in its marker while the marker
// still records that instance (a start whose marker is not saved yet holds
// the lock; one saved since is another instance's). An ambiguity or a
// failed save is left to the next pass.
runtime::Task<void> follow_what_it_left(std::shared_ptr<InstanceStore> store, utils::os::System system,
                                        ServiceLocks locks, std::string name, pid_t pid) {
  auto guard = co_await locks.lock(name);
  auto load = store->load(name);
  auto loaded = co_await std::move(load);
  if (!loaded || !*loaded || !(*loaded)->process) co_return;
  InstanceMarker marker = std::move(**loaded);
  const auto& process = *marker.process;
  if (process.pid != static_cast<std::uint32_t>(pid) || !store->exit_note(process.pid, process.started_at)) co_return;
  auto look = orphans_left(store, system, marker);
  auto left = co_await std::move(look);
  if (!left || left->empty()) co_return;
  log::info(kControllerTarget, fmt::runtime(kFollowingAtExit), name, left->size());
  auto& followed = marker.process->followed;
  for (const auto& f : *left) {
    if (std::find(followed.begin(), followed.end(), f) == followed.end()) followed.push_back(f);
  }
  auto save = store->save(std::move(marker));
  if (auto saved = co_await std::move(save); !saved) {
    log::warn(kControllerTarget, fmt::runtime(kFollowedUnrecorded), name, saved.error().to_string());
  }
}

runtime::Task<void> reap_child(pid_t pid, std::shared_ptr<InstanceStore> store) {
  // A pidfd turns readable when the child exits: no thread waits per child.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    auto wait = [pid, store] {
      auto status = utils::os::reap(pid);
      if (status && store) {
        store->note_exit(static_cast<std::uint32_t>(pid),
                         exit_text(status->signaled, status->signaled ? status->signal : status->code, utils::now_utc()));
      }
    };
    co_await runtime::run_blocking(wait);
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor exited(ex, fd);
  // Asio registers the descriptor edge-triggered and does not try a wait
  // before queueing it: an exit whose edge came while no wait was queued
  // would never complete one. So the wait is queued first and the child
  // checked after it; every wake-up checks again.
  for (;;) {
    auto [woken, wake] = runtime::oneshot<std::monostate>();
    exited.async_wait(asio::posix::stream_descriptor::wait_read,
                      [woken = std::move(woken)](boost::system::error_code) mutable { (void)woken.send({}); });
    if (reaped(pid, store)) {
      exited.cancel();
      (void)co_await wake.recv();
      co_return;
    }
    (void)co_await wake.recv();
    if (reaped(pid, store)) co_return;
    // Woken with nothing to collect: look again shortly instead of waiting
    // for an edge that has already passed.
    co_await runtime::sleep_for(kRecheckPause);
  }
}

runtime::Task<void> watch_log_relay(pid_t pid, utils::os::UniqueFd diagnostics, RelayLogs logs) {
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor reader(ex, diagnostics.release());
  std::string pending;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await asio::async_read_until(reader, asio::dynamic_buffer(pending), '\n',
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    const std::string_view line = std::string_view(pending).substr(0, n - 1);
    log::warn(kControllerTarget, "{}", line);
    if (auto unwritten = utils::parse_unwritten_notice(line)) {
      logs.notices->keep(unwritten->stream == "stdout" ? logs.stdout_log : logs.stderr_log,
                         std::move(unwritten->notice));
    }
    pending.erase(0, n);
  }
  reader.close();
  co_await reap_child(pid, nullptr);
}

}  // namespace

runtime::Task<Result<std::vector<FollowedProcess>>> orphans_left(std::shared_ptr<InstanceStore> store,
                                                                 utils::os::System system, InstanceMarker marker) {
  auto load = store->load_all_fresh();
  auto loaded = co_await std::move(load);
  if (!loaded) co_return unexpected(std::move(loaded).error());
  const SharedMarkers markers = std::move(loaded).value();
  std::vector<const InstanceMarker*> order;
  for (const auto& [name, m] : *markers) {
    if (name != marker.service_name) order.push_back(&m);
  }
  order.push_back(&marker);
  std::unordered_map<std::string, Timestamp> ended_at;
  for (const InstanceMarker* m : order) {
    if (!m->process) continue;
    if (auto note = store->exit_note(m->process->pid, m->process->started_at)) ended_at.emplace(m->service_name, note->at);
  }
  auto claim = [system, markers, order, ended_at] { return detail::claim_orphans(system, order, ended_at, nullptr); };
  const auto claims = co_await runtime::run_blocking(claim);
  const std::string& name = marker.service_name;
  if (claims.unproven.contains(name)) {
    log::warn(kControllerTarget, "Service '{}': {}", name, kLeftProcessGroup);
    co_return unexpected(BrindleError::service(name, std::string(kLeftProcessGroup)));
  }
  std::vector<FollowedProcess> left;
  if (auto it = claims.claimed.find(name); it != claims.claimed.end()) left = it->second;
  // And what carries the instance's mark: also what no longer came to this
  // engine (its leader ended after an earlier engine had died).
  if (marker.process && marker.process->mark) {
    auto look = [system, process = *marker.process] {
      auto table = system.processes->snapshot();
      return table ? detail::marked_alive(system, process, *table) : std::vector<FollowedProcess>{};
    };
    const auto marked = co_await runtime::run_blocking(look);
    for (const auto& f : marked) {
      if (std::find(left.begin(), left.end(), f) == left.end()) left.push_back(f);
    }
  }
  co_return left;
}


void spawn_log_relay_watch(const runtime::Executor& ex, pid_t pid, utils::os::UniqueFd diagnostics, RelayLogs logs) {
  runtime::spawn(ex, watch_log_relay(pid, std::move(diagnostics), std::move(logs))).detach();
}

namespace {

runtime::Task<void> reap_and_follow(pid_t pid, std::shared_ptr<InstanceStore> store, std::string name,
                                    utils::os::System system, ServiceLocks locks) {
  auto reap = reap_child(pid, store);
  co_await std::move(reap);
  auto follow = follow_what_it_left(std::move(store), std::move(system), std::move(locks), std::move(name), pid);
  co_await std::move(follow);
}

}  // namespace

void spawn_child_reaper(const runtime::Executor& ex, pid_t pid, std::shared_ptr<InstanceStore> store,
                        std::string service_name, utils::os::System system, ServiceLocks locks) {
  runtime::spawn(ex, reap_and_follow(pid, std::move(store), std::move(service_name), std::move(system),
                                     std::move(locks)))
      .detach();
}

}  // namespace brindle::reconciler
