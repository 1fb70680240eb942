// reconciler run --data D --cache C --manifest FILE [--interval 1s] [--hold 20s] [--secret S] [--leave-running]
// Runs the loop for the hold time, prints {"status":…,"services":[…]}, then
// stops every service (or, with --leave-running, exits and leaves them to
// the next run's discovery).
#include <chrono>
#include <memory>
#include <optional>

#include "engine_setup.hpp"
#include "harness.hpp"
#include "manifest/manifest.hpp"
#include "reconciler/reconciler.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "utils/log/log.hpp"
#include "utils/os/platform.hpp"

namespace brindle::harness {
namespace reconciler_commands {
namespace {

struct RunArgs {
  std::string data_dir;
  std::string cache_dir;
  std::string manifest_path;
  std::string interval = "1s";
  std::string hold = "20s";
  std::string secret;
  bool leave_running = false;
};

// The outcome a command can report: the printed summary or the failure text.
struct RunOutcome {
  std::optional<std::string> failure;
};

std::string summary_json(const reconciler::ReconcilerStatus& status,
                         const std::vector<reconciler::ServiceInstance>& services) {
  auto status_json = reconciler::to_json(status);
  auto services_json = reconciler::to_json(services);
  if (!status_json) fail(status_json.error());
  if (!services_json) fail(services_json.error());
  return fmt::format(R"({{"status":{},"services":{}}})", *status_json, *services_json);
}

runtime::Task<RunOutcome> run_loop(RunArgs args, std::chrono::nanoseconds hold) {
  auto manifest = co_await manifest::Manifest::from_file(args.manifest_path);
  if (!manifest) co_return RunOutcome{manifest.error().to_string()};
  if (auto resolved = manifest->resolve(utils::Platform::detect()); !resolved) {
    co_return RunOutcome{resolved.error().to_string()};
  }
  reconciler::ReconcilerConfig config{args.interval, args.data_dir, args.cache_dir, 3, "30s"};
  std::optional<std::string> secret;
  if (!args.secret.empty()) secret = args.secret;
  auto built = co_await reconciler::Reconciler::with_config(std::move(config), std::move(secret));
  if (!built) co_return RunOutcome{built.error().to_string()};
  auto reconciler = std::move(built).value();
  co_await reconciler.set_manifest(std::move(manifest).value());
  auto started = co_await reconciler.start();
  if (!started) co_return RunOutcome{started.error().to_string()};
  co_await runtime::sleep_for(hold);

  auto status = co_await reconciler.get_status();
  auto services = co_await reconciler.list_services();
  const std::string summary = summary_json(status, services);
  if (args.leave_running) succeed(summary);
  fmt::print("{}\n", summary);
  std::fflush(stdout);
  auto stopped = co_await reconciler.stop();
  if (!stopped) co_return RunOutcome{stopped.error().to_string()};
  co_return RunOutcome{};
}

const bool registered = add_commands([](CLI::App& app) {
  auto& group = command_group(app, "reconciler", "the reconciliation loop");
  auto args = std::make_shared<RunArgs>();
  auto* run = group.add_subcommand("run", "run the loop over a manifest for a while, then stop everything");
  run->add_option("--data", args->data_dir, "data directory")->required();
  run->add_option("--cache", args->cache_dir, "cache directory")->required();
  run->add_option("--manifest", args->manifest_path, "the manifest file, JSON or YAML")->required();
  run->add_option("--interval", args->interval, "reconcile interval");
  run->add_option("--hold", args->hold, "how long the loop runs");
  run->add_option("--secret", args->secret, "the per-run secret, masked in logged commands");
  run->add_flag("--leave-running", args->leave_running, "exit without stopping the services");
  run->callback([args] {
    const auto hold = duration_or_fail(args->hold);
    // Its own runtime, never shut down: --leave-running leaves through
    // succeed() while the children's log pumps still run.
    auto* rt = new runtime::Runtime(runtime::RuntimeOptions{2, 4});
    auto outcome = rt->block_on(run_loop(*args, hold));
    if (!outcome) fail(outcome.error().to_string());
    if (outcome->failure) fail(*outcome->failure);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  });
});

}  // namespace
}  // namespace reconciler_commands
}  // namespace brindle::harness
