// controller stop --data D --cache C [--forced 30s] SERVICE.json
// controller restart --data D --cache C [--forced 30s] [--attempts N --every 200ms] [--hold 0s] SERVICE.json
// The restart's start needs the unpacked archive, which the download record
// in memory names: a fresh process finds it only after a background fetch,
// hence the attempts, which repeat the start alone once the stop is done.
#include <chrono>
#include <cstdint>
#include <memory>

#include "engine_setup.hpp"
#include "harness.hpp"
#include "reconciler/controller/controller.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "utils/formats/json_writer.hpp"
#include "utils/log/log.hpp"

namespace brindle::harness {
namespace controller_stop_commands {
namespace {

struct StopArgs {
  std::string data_dir;
  std::string cache_dir;
  std::string forced = "30s";
  int attempts = 1;
  std::string every = "200ms";
  std::string hold = "0s";
  std::string service_path;
};

runtime::Task<Result<reconciler::ServiceInstance>> restart_with_attempts(const reconciler::ServiceController& controller,
                                                                         manifest::Service service, StopArgs args,
                                                                         std::chrono::nanoseconds forced) {
  auto restarted = co_await controller.restart(service, forced);
  auto r = co_await start_while_downloading(controller, service, std::move(restarted), args.attempts,
                                            duration_or_fail(args.every));
  if (r) co_await runtime::sleep_for(duration_or_fail(args.hold));
  co_return r;
}

void add_common(CLI::App* cmd, StopArgs& args) {
  cmd->add_option("--data", args.data_dir, "data directory")->required();
  cmd->add_option("--cache", args.cache_dir, "cache directory")->required();
  cmd->add_option("--forced", args.forced, "the caller's cap on the grace period");
  cmd->add_option("SERVICE", args.service_path, "the rendered service as JSON")->required();
}

const bool registered = add_commands([](CLI::App& app) {
  auto& group = command_group(app, "controller", "the service controller");

  auto stop_args = std::make_shared<StopArgs>();
  auto* stop = group.add_subcommand("stop", "stop one service and remove its marker once its port is free");
  add_common(stop, *stop_args);
  stop->callback([stop_args] {
    auto service = service_or_fail(stop_args->service_path);
    const auto forced = duration_or_fail(stop_args->forced);
    log::enable_console(log::Level::Debug);
    auto r = with_controller(stop_args->data_dir, stop_args->cache_dir, "stop",
                             [&](const reconciler::ServiceController& c) { return c.stop(service, forced); });
    if (!r) fail(r.error().to_string());
    succeed("true");
  });

  auto restart_args = std::make_shared<StopArgs>();
  auto* restart = group.add_subcommand("restart", "stop one service, then start it again");
  add_common(restart, *restart_args);
  restart->add_option("--attempts", restart_args->attempts, "start attempts at most")->check(CLI::PositiveNumber);
  restart->add_option("--every", restart_args->every, "wait between start attempts");
  restart->add_option("--hold", restart_args->hold, "time to keep the engine alive after a success");
  restart->callback([restart_args] {
    auto service = service_or_fail(restart_args->service_path);
    const auto forced = duration_or_fail(restart_args->forced);
    (void)duration_or_fail(restart_args->every);
    (void)duration_or_fail(restart_args->hold);
    log::enable_console(log::Level::Debug);
    auto r = with_controller(restart_args->data_dir, restart_args->cache_dir, "restart",
                             [&](const reconciler::ServiceController& c) {
      return restart_with_attempts(c, service, *restart_args, forced);
    });
    if (!r) fail(r.error().to_string());
    utils::JsonWriter w;
    w.begin_object().field("pid", static_cast<std::int64_t>(r->status.pid.value_or(0))).end_object();
    succeed(w.text());
  });
});

}  // namespace
}  // namespace controller_stop_commands
}  // namespace brindle::harness
