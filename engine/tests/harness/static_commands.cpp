// static serve --data D --cache C [--hold 30s] [--attempts N --every 200ms] SERVICE.json
// Starts a static service (repeating while its archive downloads), serves it
// for the hold time or until SIGTERM/SIGINT, then stops it through the controller: all in one
// process, since the server and the download state live in memory only.
#include <csignal>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "engine_setup.hpp"
#include "harness.hpp"
#include "reconciler/controller/controller.hpp"
#include "reconciler/state/types.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "utils/formats/json_writer.hpp"

namespace brindle::harness {
namespace static_commands {
namespace {

using namespace std::chrono_literals;

// The engine's default cap on a service's own grace period.
constexpr std::chrono::nanoseconds kForcedShutdownTimeout = 30s;

struct ServeArgs {
  std::string data_dir;
  std::string cache_dir;
  int attempts = 100;
  std::string every = "200ms";
  std::string hold = "30s";
  std::string service_path;
};

// Prints {"ok":true,"port":…,"root_path":…,"extracted_path":…} or the
// last error, then {"stopped":…} after the hold.
runtime::Task<bool> serve(const reconciler::ServiceController& controller, manifest::Service service,
                          const ServeArgs& args, std::chrono::nanoseconds every, std::chrono::nanoseconds hold) {
  auto signals = std::make_shared<boost::asio::signal_set>(co_await boost::asio::this_coro::executor, SIGTERM, SIGINT);
  auto first = co_await controller.start(service);
  auto started = co_await start_while_downloading(controller, service, std::move(first), args.attempts, every);
  utils::JsonWriter w;
  w.begin_object();
  if (!started) {
    w.field("ok", false).field("error", started.error().to_string()).end_object();
    fmt::print("{}\n", w.text());
    co_return false;
  }
  auto loaded = co_await controller.store()->load(service.name);
  const auto marker = loaded ? *loaded : std::nullopt;
  w.field("ok", true).field("port", static_cast<std::int64_t>(started->status.port.value_or(0)));
  if (marker && marker->static_info) {
    w.field("root_path", marker->static_info->root_path).key("extracted_path").path(marker->static_info->extracted_path);
  }
  w.end_object();
  fmt::print("{}\n", w.text());
  std::fflush(stdout);

  co_await hold_or_signal(signals, hold);
  auto stopped = co_await controller.stop(service, kForcedShutdownTimeout);
  auto left = co_await controller.store()->load(service.name);
  const bool marker_gone = left && !*left;
  utils::JsonWriter s;
  s.begin_object().field("stopped", static_cast<bool>(stopped));
  if (!stopped) s.field("error", stopped.error().to_string());
  s.field("marker_removed", marker_gone).end_object();
  fmt::print("{}\n", s.text());
  co_return static_cast<bool>(stopped);
}

const bool registered = add_commands([](CLI::App& app) {
  auto& group = command_group(app, "static", "static services");
  auto args = std::make_shared<ServeArgs>();
  auto* cmd = group.add_subcommand("serve", "start a static service, serve it for the hold time or until a signal, stop it");
  cmd->add_option("--data", args->data_dir, "data directory")->required();
  cmd->add_option("--cache", args->cache_dir, "cache directory")->required();
  cmd->add_option("--hold", args->hold, "how long to serve");
  cmd->add_option("--attempts", args->attempts, "start attempts at most")->check(CLI::PositiveNumber);
  cmd->add_option("--every", args->every, "wait between attempts");
  cmd->add_option("SERVICE", args->service_path, "the rendered service as JSON")->required();
  cmd->callback([args] {
    auto service = service_or_fail(args->service_path);
    if (service.service_type() != manifest::ServiceType::Static) fail("not a static service");
    const auto every = duration_or_fail(args->every);
    const auto hold = duration_or_fail(args->hold);
    const bool ok = with_controller(args->data_dir, args->cache_dir, "serve", [&](const auto& controller) {
      return serve(controller, std::move(service), *args, every, hold);
    });
    if (!ok) fail("the static service did not start or stop");
    std::exit(0);
  });
});

}  // namespace
}  // namespace static_commands
}  // namespace brindle::harness
