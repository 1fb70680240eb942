// api serve --port 0 --data D --cache C [--api-key K] [--cors-origins S]
//     binds 127.0.0.1:PORT, starts the engine, prints "listening ADDRESS",
//     serves the HTTP API until SIGTERM/SIGINT, then shuts the server down,
//     stops the engine and exits 0. A failed bind: the error, exit 1, nothing
//     started.
#include <csignal>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/signal_set.hpp>

#include "api/server.hpp"
#include "engine_setup.hpp"
#include "harness.hpp"
#include "orchestrator/orchestrator.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace brindle::harness {
namespace {

namespace asio = runtime::asio;

struct ApiArgs {
  std::uint16_t port = 7333;
  std::string data_dir;
  std::string cache_dir;
  std::optional<std::string> api_key;
  std::optional<std::string> cors_origins;
  std::string reconcile_interval = "5s";
  std::string refresh_interval = "5m";
};

runtime::Task<void> wait_for_signal(std::shared_ptr<asio::signal_set> signals, runtime::CancelToken token) {
  try {
    co_await signals->async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
  }
  token.cancel();
}

runtime::Task<int> serve(ApiArgs args) {
  const auto ex = co_await asio::this_coro::executor;
  auto signals = std::make_shared<asio::signal_set>(ex, SIGTERM, SIGINT);
  runtime::CancelToken signalled;
  auto waiter = runtime::spawn(ex, wait_for_signal(signals, signalled));

  orchestrator::OrchestratorConfig config;
  config.data_dir = args.data_dir;
  config.cache_dir = args.cache_dir;
  config.reconcile_interval = args.reconcile_interval;
  config.manifest_refresh_interval = args.refresh_interval;
  auto built = co_await orchestrator::Orchestrator::with_config(config);
  if (!built) {
    std::fputs((built.error().to_string() + "\n").c_str(), stderr);
    co_return 1;
  }
  auto engine = std::make_shared<const orchestrator::Orchestrator>(std::move(built).value());

  api::ApiServerConfig api_config = api::ApiServerConfig::defaults();
  api_config.bind_address.port = args.port;
  api_config.api_key = args.api_key;
  api_config.cors_origins = args.cors_origins;
  auto listening = api::ApiServer(api_config, engine).listen(ex);
  if (!listening) {
    std::fputs((listening.error().to_string() + "\n").c_str(), stderr);
    co_return 1;
  }
  auto started = co_await engine->start();
  if (!started) {
    std::fputs((started.error().to_string() + "\n").c_str(), stderr);
    co_return 1;
  }
  fmt::print("listening {}\n", listening->local_address());
  std::fflush(stdout);

  auto serving = runtime::spawn(ex, listening->serve(signalled.wait()));
  auto served = co_await std::move(serving).join();
  signals->cancel();
  co_await std::move(waiter).join();
  auto stopped = co_await engine->stop();
  int code = 0;
  if (!served || !*served) {
    const std::string why = !served ? served.error().to_string() : served->error().to_string();
    std::fputs(("API server error: " + why + "\n").c_str(), stderr);
    code = 1;
  }
  if (!stopped) {
    std::fputs((stopped.error().to_string() + "\n").c_str(), stderr);
    code = 1;
  }
  co_return code;
}

const bool registered = add_commands([](CLI::App& app) {
  auto& group = command_group(app, "api", "the HTTP API");
  auto args = std::make_shared<ApiArgs>();
  auto* cmd = group.add_subcommand("serve", "serve the HTTP API over an engine until SIGTERM or SIGINT");
  cmd->add_option("--port", args->port, "port on 127.0.0.1 (0: any free one)");
  cmd->add_option("--data", args->data_dir, "data directory")->required();
  cmd->add_option("--cache", args->cache_dir, "cache directory")->required();
  cmd->add_option("--api-key", args->api_key, "the key every request must carry");
  cmd->add_option("--cors-origins", args->cors_origins, "comma-separated browser origins");
  cmd->add_option("--reconcile-interval", args->reconcile_interval, "reconciliation interval");
  cmd->add_option("--refresh-interval", args->refresh_interval, "manifest refresh interval");
  cmd->callback([args] {
    const int code = run_task(serve(*args));
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  });
});

}  // namespace
}  // namespace brindle::harness
