/*
 * Moves a child's pipe output into a log writer and collects the child when it exits. Each job is
 * a coroutine spawned on the caller's executor and detached, so nobody gets its result: a failure
 * shows at most as a warning in the log. The coroutines own what they work on, pipe and writer
 * included, and release it when they end.
 */
#include "reconciler/controller/output_pump.hpp"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>

#include "reconciler/controller/controller.hpp"
#include "runtime/runtime.hpp"
#include "utils/log/log.hpp"
#include "utils/os/spawn.hpp"

namespace brindle::reconciler {
namespace {

namespace asio = boost::asio;
constexpr std::size_t kReadBuffer = 8192;

runtime::Task<void> pump(utils::os::UniqueFd pipe, utils::LogLineWriter writer, std::string stream) {
  auto ex = co_await asio::this_coro::executor;
  // The descriptor passes from `pipe` to `reader`, which closes it on any way out of the
  // coroutine.
  asio::posix::stream_descriptor reader(ex, pipe.release());
  std::array<char, kReadBuffer> buf;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await reader.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // Bytes are handled before `ec` is looked at, so data that came with an error is still
    // written.
    if (n > 0) {
      // Lines go to the file as soon as they are complete.
      if (auto w = writer.write(std::string_view(buf.data(), n)); !w) {
        log::warn(kControllerTarget, "Failed to write to {} log: {}", stream, w.error().to_string());
        co_return;
      }
    }
    if (ec == asio::error::eof) break;
    if (ec) co_return;  // a read failure ends the pump silently
  }
  // Reached only at end of file; a write or read failure has returned before.
  if (auto w = writer.finish(); !w) {
    log::warn(kControllerTarget, "Failed to write to {} log: {}", stream, w.error().to_string());
  }
}

runtime::Task<void> reap_child(pid_t pid) {
  // A pidfd turns readable when the child exits: no thread waits per child.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Without a pidfd, as on a kernel that lacks the call, the blocking wait below takes over, moved
  // off the executor by run_blocking.
  if (fd >= 0) {
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor exited(ex, fd);
    boost::system::error_code ec;
    co_await exited.async_wait(asio::posix::stream_descriptor::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
    (void)utils::os::try_reap(pid);
    co_return;
  }
  auto wait = [pid] { (void)utils::os::reap(pid); };
  co_await runtime::run_blocking(wait);
}

}  // namespace

void spawn_output_pump(const runtime::Executor& ex, utils::os::UniqueFd pipe, utils::LogLineWriter writer,
                       std::string_view stream) {
  // The name is copied because the detached task can outlive what the caller's view points to.
  runtime::spawn(ex, pump(std::move(pipe), std::move(writer), std::string(stream))).detach();
}

void spawn_child_reaper(const runtime::Executor& ex, pid_t pid) { runtime::spawn(ex, reap_child(pid)).detach(); }

}  // namespace brindle::reconciler
