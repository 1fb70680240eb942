#include "serve.hpp"

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <variant>

#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "orchestrator/orchestrator.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "utils/log/log.hpp"
#include "utils/os/descriptor_limit.hpp"
#include "utils/os/subreaper.hpp"

namespace brindle::daemon {
namespace {

namespace asio = runtime::asio;

constexpr std::string_view kDaemonTarget = "brindle::daemon";
constexpr std::string_view kLimitRaised = "Raised the limit of open files from {} to {}";
constexpr std::string_view kLimitKept = "Could not raise the limit of open files: {}";

// Before anything is opened, so that every server's share of descriptors is
// taken from the raised limit.
void raise_open_file_limit() {
  auto raised = utils::os::raise_descriptor_limit();
  if (!raised) {
    log::warn(kDaemonTarget, fmt::runtime(kLimitKept), raised.error().to_string());
  } else if (raised->soft != raised->hard) {
    log::info(kDaemonTarget, fmt::runtime(kLimitRaised), raised->soft, raised->hard);
  }
}

constexpr std::string_view kNoSubreaper = "Could not become the subreaper of the services: {}";

// A service whose program daemonizes leaves its work to an orphan outside
// its process group; as the subreaper the engine gets that orphan instead of
// init, and so can follow, stop and reap it.
void become_services_subreaper() {
  auto became = utils::os::become_subreaper();
  if (!became) log::warn(kDaemonTarget, fmt::runtime(kNoSubreaper), became.error().to_string());
}

void print_error(std::string_view text) {
  std::fflush(stdout);
  fmt::print(stderr, "{}\n", text);
  std::fflush(stderr);
}

// Only the first signal counts: it ends the serving; the stop that follows
// runs to its end (a second signal is taken by the same handler and ignored).
runtime::Task<void> wait_for_signal(std::shared_ptr<asio::signal_set> signals, runtime::CancelToken token) {
  try {
    co_await signals->async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
  }
  token.cancel();
  signals->async_wait([](const boost::system::error_code&, int) {});
}

void print_progress(std::string_view text) {
  fmt::print("{}\n", text);
  std::fflush(stdout);
}

// The API's listener, or the exit code when there is none: 1 after a bind
// failure, 0 when a signal ended the wait for the address.
runtime::Task<std::variant<api::ApiListener, int>> bind_api(runtime::Executor ex, api::ApiServerConfig config,
                                                            bool wait_for_address, runtime::CancelToken signalled) {
  bool announced = false;
  for (;;) {
    auto bound = api::ApiListener::bind(ex, config);
    if (bound) co_return std::move(bound).value();
    const error::IoError failure = std::move(bound).error();
    if (!wait_for_address || failure.code != std::errc::address_in_use) {
      print_error(fmt::format("{}{}", kApiServerErrorPrefix, failure.to_string()));
      co_return 1;
    }
    if (!announced) {
      print_progress(fmt::format(fmt::runtime(kWaitingForAddress), failure.to_string()));
      announced = true;
    }
    auto waited = co_await runtime::select(runtime::sleep_for(kBindRetryInterval), signalled.wait());
    if (waited.index() == 1) co_return 0;
  }
}

}  // namespace

runtime::Task<int> serve_until_signal(ServeOptions options) {
  raise_open_file_limit();
  become_services_subreaper();
  const auto ex = co_await asio::this_coro::executor;
  auto signals = std::make_shared<asio::signal_set>(ex, SIGTERM, SIGINT);
  runtime::CancelToken signalled;
  auto waiter = runtime::spawn(ex, wait_for_signal(signals, signalled));

  std::optional<api::ApiListener> listener;
  if (options.api) {
    auto bound = co_await bind_api(ex, *options.api, options.wait_for_address, signalled);
    if (const int* code = std::get_if<int>(&bound)) co_return *code;
    listener.emplace(std::get<api::ApiListener>(std::move(bound)));
  }

  auto built = co_await orchestrator::Orchestrator::with_config(options.engine);
  if (!built) {
    print_error(built.error().to_string());
    co_return 1;
  }
  auto engine = std::make_shared<const orchestrator::Orchestrator>(std::move(built).value());

  std::optional<api::ListeningApiServer> listening;
  if (listener) listening.emplace(std::move(*listener).attach(engine));

  auto started = co_await engine->start();
  if (!started) {
    print_error(started.error().to_string());
    co_return 1;
  }
  if (listening) print_progress(fmt::format("listening {}", listening->local_address()));

  int code = 0;
  if (listening) {
    auto served = co_await listening->serve(signalled.wait());
    if (!served) {
      print_error(fmt::format("{}{}", kApiServerErrorPrefix, served.error().to_string()));
      code = 1;
    }
  } else {
    co_await signalled.wait();
  }

  auto stopped = co_await engine->stop();
  if (!stopped) {
    print_error(stopped.error().to_string());
    code = 1;
  }
  signals->cancel();
  co_await std::move(waiter).join();
  co_return code;
}

}  // namespace brindle::daemon
