#include "reconciler/controller/child_tasks.hpp"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <variant>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>

#include "reconciler/controller/controller.hpp"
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

void spawn_log_relay_watch(const runtime::Executor& ex, pid_t pid, utils::os::UniqueFd diagnostics, RelayLogs logs) {
  runtime::spawn(ex, watch_log_relay(pid, std::move(diagnostics), std::move(logs))).detach();
}

void spawn_child_reaper(const runtime::Executor& ex, pid_t pid, std::shared_ptr<InstanceStore> store) {
  runtime::spawn(ex, reap_child(pid, std::move(store))).detach();
}

}  // namespace brindle::reconciler
