// static serve --data D --cache C [--hold 30s] [--attempts N --every 200ms] SERVICE.json
// Starts a static service (repeating while its archive downloads), serves it
// for the hold time, then stops it through the controller: all in one
// process, since the server and the download state live in memory only.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "harness.hpp"
#include "manifest/decoding.hpp"
#include "reconciler/controller.hpp"
#include "reconciler/types.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "utils/duration.hpp"
#include "utils/json_writer.hpp"
#include "utils/parse.hpp"

namespace brindle::harness {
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

std::chrono::nanoseconds duration_or_fail(const std::string& text) {
  auto d = utils::parse_duration(text);
  if (!d) fail("invalid duration '" + text + "': " + d.error().to_string());
  return *d;
}

bool still_downloading(const BrindleError& e) {
  return e.message() == "Download started in background" || e.message() == "Download in progress";
}

// Prints {"ok":true,"port":…,"root_path":…,"extracted_path":…} or the
// last error, then {"stopped":…} after the hold.
runtime::Task<bool> serve(const reconciler::ServiceController& controller, manifest::Service service,
                          const ServeArgs& args, std::chrono::nanoseconds every, std::chrono::nanoseconds hold) {
  Result<reconciler::ServiceInstance> started = unexpected(BrindleError::service(service.name, "not tried"));
  for (int attempt = 1; attempt <= args.attempts; ++attempt) {
    started = co_await controller.start(service);
    if (started || !still_downloading(started.error())) break;
    co_await runtime::sleep_for(every);
  }
  utils::JsonWriter w;
  w.begin_object();
  if (!started) {
    w.field("ok", false).field("error", started.error().to_string()).end_object();
    fmt::print("{}\n", w.text());
    co_return false;
  }
  auto marker = co_await controller.store()->load(service.name);
  w.field("ok", true).field("port", static_cast<std::int64_t>(started->status.port.value_or(0)));
  if (marker && marker->static_info) {
    w.field("root_path", marker->static_info->root_path).key("extracted_path").path(marker->static_info->extracted_path);
  }
  w.end_object();
  fmt::print("{}\n", w.text());
  std::fflush(stdout);

  co_await runtime::sleep_for(hold);
  auto stopped = co_await controller.stop(service, kForcedShutdownTimeout);
  const bool marker_gone = !(co_await controller.store()->load(service.name));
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
  auto* cmd = group.add_subcommand("serve", "start a static service, serve it for the hold time, stop it");
  cmd->add_option("--data", args->data_dir, "data directory")->required();
  cmd->add_option("--cache", args->cache_dir, "cache directory")->required();
  cmd->add_option("--hold", args->hold, "how long to serve");
  cmd->add_option("--attempts", args->attempts, "start attempts at most")->check(CLI::PositiveNumber);
  cmd->add_option("--every", args->every, "wait between attempts");
  cmd->add_option("SERVICE", args->service_path, "the rendered service as JSON")->required();
  cmd->callback([args] {
    auto service = utils::from_json<manifest::Service>(read_file_or_fail(args->service_path));
    if (!service) fail(service.error().to_string());
    if (service->label.empty()) service->label = service->name;
    if (service->service_type() != manifest::ServiceType::Static) fail("not a static service");
    const auto every = duration_or_fail(args->every);
    const auto hold = duration_or_fail(args->hold);
    runtime::Runtime rt;
    auto store = rt.block_on(reconciler::InstanceStore::create(args->data_dir));
    if (!store) fail("the store task did not finish: " + store.error().to_string());
    if (!*store) fail(store->error().to_string());
    reconciler::ServiceController controller(std::make_shared<reconciler::InstanceStore>(**store), args->data_dir,
                                             args->cache_dir);
    auto ok = rt.block_on(serve(controller, std::move(service).value(), *args, every, hold));
    if (!ok) fail("the serve task did not finish: " + ok.error().to_string());
    rt.shutdown();
    if (!*ok) fail("the static service did not start or stop");
    std::exit(0);
  });
});

}  // namespace
}  // namespace brindle::harness
