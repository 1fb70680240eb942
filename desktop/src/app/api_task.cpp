/*
 * Runs the embedded API server as one coroutine that listens, reports through `bound`, then serves
 * until the shutdown future completes. Both stages print failures the same way, but only the
 * bind's outcome travels on the channel.
 */
#include "app/api_task.hpp"

#include <fmt/format.h>

#include "app/console.hpp"

namespace brindle::desktop::app {
namespace {

// Completes on the message and on a dropped sender alike.
runtime::Task<void> shutdown_requested(ApiShutdownReceiver shutdown) {
  auto received = co_await shutdown.recv();
  (void)received;
}

void print_failure(const error::IoError& failure) {
  print_err(fmt::format("{}{}", api::kApiServerErrorPrefix, failure.to_string()));
}

}  // namespace

runtime::Task<void> api_server_task(api::ApiServer server, ApiShutdownReceiver shutdown, BindReport bound) {
  const auto ex = co_await boost::asio::this_coro::executor;
  auto listening = std::move(server).listen(ex);
  if (!listening) {
    print_failure(listening.error());
    (void)bound.send(false);
    co_return;
  }
  (void)bound.send(true);
  auto served = co_await listening->serve(shutdown_requested(std::move(shutdown)));
  // By now true has been sent, so a serving failure shows only on standard error.
  if (!served) print_failure(served.error());
}

}  // namespace brindle::desktop::app
