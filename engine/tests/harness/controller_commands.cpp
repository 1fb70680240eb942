// controller start --data D --cache C [--attempts N --every 200ms] [--hold 3s] SERVICE.json
// The download state lives in memory only, so the attempts run in one
// process, while the archive is on its way; the hold keeps that engine
// process alive after the start.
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
#include "utils/log/log.hpp"

namespace brindle::harness {
namespace controller_commands {
namespace {

struct StartArgs {
  std::string data_dir;
  std::string cache_dir;
  int attempts = 1;
  std::string every = "200ms";
  std::string hold = "0s";
  std::string secret;
  std::string service_path;
};

// One JSON line per attempt.
void print_attempt(int attempt, const Result<reconciler::ServiceInstance>& r) {
  utils::JsonWriter w;
  w.begin_object().field("attempt", static_cast<std::int64_t>(attempt));
  if (r) {
    w.field("ok", true).field("pid", static_cast<std::int64_t>(r->status.pid.value_or(0)));
  } else {
    w.field("ok", false).field("error", r.error().to_string());
  }
  w.end_object();
  fmt::print("{}\n", w.text());
  std::fflush(stdout);
}

runtime::Task<bool> run_attempts(const reconciler::ServiceController& controller, manifest::Service service,
                                 const StartArgs& args, std::chrono::nanoseconds every, std::chrono::nanoseconds hold) {
  std::optional<std::string> secret;
  if (!args.secret.empty()) secret = args.secret;
  for (int attempt = 1; attempt <= args.attempts; ++attempt) {
    auto r = co_await controller.start(service, secret);
    print_attempt(attempt, r);
    if (r) {
      co_await runtime::sleep_for(hold);
      co_return true;
    }
    // Another attempt would only fail the same way.
    if (!still_downloading(r.error())) break;
    if (attempt < args.attempts) co_await runtime::sleep_for(every);
  }
  co_return false;
}

const bool registered = add_commands([](CLI::App& app) {
  auto& group = command_group(app, "controller", "the service controller");
  auto args = std::make_shared<StartArgs>();
  auto* start = group.add_subcommand("start", "start one service, repeating while its archive downloads");
  start->add_option("--data", args->data_dir, "data directory")->required();
  start->add_option("--cache", args->cache_dir, "cache directory")->required();
  start->add_option("--attempts", args->attempts, "attempts at most")->check(CLI::PositiveNumber);
  start->add_option("--every", args->every, "wait between attempts");
  start->add_option("--hold", args->hold, "time to keep the engine alive after a success");
  start->add_option("--secret", args->secret, "text masked in the spawned command's log line");
  start->add_option("SERVICE", args->service_path, "the rendered service as JSON")->required();
  start->callback([args] {
    auto service = service_or_fail(args->service_path);
    const auto every = duration_or_fail(args->every);
    const auto hold = duration_or_fail(args->hold);
    log::enable_console(log::Level::Info);
    const bool ok = with_controller(args->data_dir, args->cache_dir, "start", [&](const auto& controller) {
      return run_attempts(controller, std::move(service), *args, every, hold);
    });
    if (!ok) fail("no attempt succeeded");
    succeed("true");
  });
});

}  // namespace
}  // namespace controller_commands
}  // namespace brindle::harness
