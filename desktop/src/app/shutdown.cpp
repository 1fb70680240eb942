#include "app/shutdown.hpp"

#include <pthread.h>

#include <csignal>

#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "app/console.hpp"
#include "shell/exit.hpp"
#include "shell/main_thread.hpp"

namespace brindle::desktop::app {
namespace {

namespace asio = runtime::asio;

// A second shutdown would stop the same engine again and race the first to
// the exit; it is dropped instead.
std::atomic<bool> shutdown_started{false};

// The set stays installed for the rest of the run, kept by its own waiting
// handler: once it were gone, a second SIGTERM would kill the process in
// the middle of the stop.
void ignore_later_signals(const std::shared_ptr<asio::signal_set>& signals) {
  signals->async_wait([signals](const boost::system::error_code& error, int) {
    if (!error) ignore_later_signals(signals);
  });
}

sigset_t shutdown_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_shutdown_signals() {
  const sigset_t set = shutdown_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

runtime::Task<void> graceful_shutdown(std::string reason, std::optional<EngineHandle> engine,
                                      std::optional<ApiShutdownSlot> api_shutdown) {
  if (shutdown_started.exchange(true)) co_return;
  print_out(fmt::format(fmt::runtime(kShutdownInitiated), reason));
  if (engine) {
    print_out(kStoppingEngine);
    auto stopped = co_await stop_engine(*engine);
    if (!stopped) print_err(fmt::format(fmt::runtime(kStopFailed), stopped.error().to_string()));
    engine.reset();
  }
  if (api_shutdown) {
    auto slot = co_await api_shutdown->value->lock();
    auto sender = std::move(*slot);
    slot->reset();
    if (sender) {
      // A receiver gone after a failed bind is no failure here.
      (void)sender->send(std::monostate{});
      print_out(kApiShutdownSent);
    }
  }
  shell::exit_process(0);
}

runtime::Task<std::optional<EngineHandle>> engine_in(OrchestratorSlot slot) {
  auto held = co_await slot.value->lock();
  co_return *held;
}

runtime::Task<void> signal_task(OrchestratorSlot engine, ApiShutdownSlot api_shutdown) {
  const auto ex = co_await asio::this_coro::executor;
  auto signals = std::make_shared<asio::signal_set>(ex);
  boost::system::error_code failed;
  signals->add(SIGINT, failed);
  if (failed) {
    print_err(fmt::format("{}: {}", kInterruptHandlerFailed, failed.message()));
    co_return;
  }
  signals->add(SIGTERM, failed);
  if (failed) {
    print_err(fmt::format("{}: {}", kTerminateHandlerFailed, failed.message()));
    co_return;
  }
  // The handlers are in place: this thread takes the signals from now on,
  // one that is pending since start-up at once.
  const sigset_t set = shutdown_signals();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  // The main thread too, so that the programs GTK and WebKit start from it
  // later do not inherit the block.
  shell::post_to_main([set] { ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr); });
  int number = 0;
  try {
    number = co_await signals->async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    co_return;
  }
  ignore_later_signals(signals);
  print_out(number == SIGINT ? kReceivedInterrupt : kReceivedTerminate);
  auto held = co_await engine_in(std::move(engine));
  co_await graceful_shutdown(std::string(kReasonSignal), std::move(held), std::move(api_shutdown));
}

}  // namespace brindle::desktop::app
