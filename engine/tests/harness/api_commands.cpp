// api serve --port 0 --data D --cache C [--api-key K] [--cors-origins S]
//     binds 127.0.0.1:PORT, starts the engine, prints "listening ADDRESS",
//     serves the HTTP API until SIGTERM/SIGINT, then shuts the server down,
//     stops the engine and exits 0, as the engine daemon does. A failed
//     bind: the error, exit 1, nothing started.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "api/server.hpp"
#include "engine_setup.hpp"
#include "harness.hpp"
#include "serve.hpp"

namespace brindle::harness {
namespace api_commands {
namespace {

struct ApiArgs {
  std::uint16_t port = 7333;
  std::string data_dir;
  std::string cache_dir;
  std::optional<std::string> api_key;
  std::optional<std::string> cors_origins;
  std::string reconcile_interval = "5s";
  std::string refresh_interval = "5m";
};

runtime::Task<int> serve(ApiArgs args) {
  daemon::ServeOptions options;
  options.engine.data_dir = args.data_dir;
  options.engine.cache_dir = args.cache_dir;
  options.engine.reconcile_interval = args.reconcile_interval;
  options.engine.manifest_refresh_interval = args.refresh_interval;
  api::ApiServerConfig api_config = api::ApiServerConfig::defaults();
  api_config.bind_address.port = args.port;
  api_config.api_key = args.api_key;
  api_config.cors_origins = args.cors_origins;
  options.api = api_config;
  co_return co_await daemon::serve_until_signal(std::move(options));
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
}  // namespace api_commands
}  // namespace brindle::harness
