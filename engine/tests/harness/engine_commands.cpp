// engine --data D --cache C run [--hold 20s] [--refresh-interval 1s] [--leave-running]
//     starts the engine, prints {"started":true}, runs for the hold time or
//     until SIGTERM/SIGINT, then stops it and prints {"stopped":true}
// engine --data D --cache C set-manifest (--file F | --url U | --text T)   the resolved manifest
// engine --data D --cache C overrides set JSON | overrides clear
// engine --data D --cache C history | status
// engine --data D --cache C reset database|data|cache
// lan-ip     the LAN address as a JSON string, or null
// Each command builds a new engine on the directories; only run starts or
// stops services.
#include <csignal>
#include <memory>
#include <string>

#include <boost/asio/signal_set.hpp>

#include "engine_setup.hpp"
#include "harness.hpp"
#include "orchestrator/orchestrator.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "utils/formats/json_writer.hpp"
#include "utils/network/lan_ip.hpp"

namespace brindle::harness {
namespace engine_commands {
namespace {

namespace asio = runtime::asio;

constexpr std::string_view kOk = R"({"ok":true})";

struct EngineArgs {
  std::string data_dir;
  std::string cache_dir;
  std::string reconcile_interval = "5s";
  std::string refresh_interval = "5m";
  std::string ip_check_interval = "5s";
  std::string hold = "20s";
  bool leave_running = false;
  std::string file;
  std::string url;
  std::string text;
  std::string overrides;
  std::string reset_what;
};

orchestrator::OrchestratorConfig config_of(const EngineArgs& args) {
  orchestrator::OrchestratorConfig config;
  config.data_dir = args.data_dir;
  config.cache_dir = args.cache_dir;
  config.reconcile_interval = args.reconcile_interval;
  config.manifest_refresh_interval = args.refresh_interval;
  config.ip_check_interval = args.ip_check_interval;
  return config;
}

void print_line(std::string_view json) {
  fmt::print("{}\n", json);
  std::fflush(stdout);
}

// Builds a new engine over the directories.
runtime::Task<Result<orchestrator::Orchestrator>> build(EngineArgs args) {
  co_return co_await orchestrator::Orchestrator::with_config(config_of(args));
}

// Completes when SIGTERM or SIGINT arrives, or when `done` is cancelled.
runtime::Task<void> wait_for_signal(std::shared_ptr<asio::signal_set> signals, runtime::CancelToken token) {
  try {
    co_await signals->async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    // cancelled at the end of the run
  }
  token.cancel();
}

runtime::Task<bool> run_engine(EngineArgs args, std::chrono::nanoseconds hold) {
  const auto ex = co_await asio::this_coro::executor;
  auto signals = std::make_shared<asio::signal_set>(ex, SIGTERM, SIGINT);
  runtime::CancelToken signalled;
  auto waiter = runtime::spawn(ex, wait_for_signal(signals, signalled));

  auto built = co_await orchestrator::Orchestrator::with_config(config_of(args));
  if (!built) {
    std::fputs((built.error().to_string() + "\n").c_str(), stderr);
    co_return false;
  }
  const auto& engine = *built;
  auto started = co_await engine.start();
  if (!started) {
    std::fputs((started.error().to_string() + "\n").c_str(), stderr);
    co_return false;
  }
  print_line(R"({"started":true})");

  co_await runtime::select(signalled.wait(), runtime::sleep_for(hold));
  signals->cancel();
  co_await std::move(waiter).join();
  if (args.leave_running) {
    print_line(R"({"stopped":false})");
    co_return true;
  }
  auto stopped = co_await engine.stop();
  utils::JsonWriter w;
  w.begin_object().field("stopped", static_cast<bool>(stopped));
  if (!stopped) w.field("error", stopped.error().to_string());
  w.end_object();
  print_line(w.text());
  co_return static_cast<bool>(stopped);
}

// Runs `body(engine)` on a new engine over the directories; its result or
// failure ends the process.
template <class F>
void with_engine(const EngineArgs& args, F body) {
  auto built = run_task(build(args));
  if (!built) fail(built.error().to_string());
  body(*built);
}

std::string manifest_json(const manifest::Manifest& m) { return m.to_json(); }

void add_dirs(CLI::App& cmd, EngineArgs& args) {
  cmd.add_option("--data", args.data_dir, "data directory")->required();
  cmd.add_option("--cache", args.cache_dir, "cache directory")->required();
  cmd.add_option("--reconcile-interval", args.reconcile_interval, "reconciliation period");
}

const bool registered = add_commands([](CLI::App& app) {
  auto args = std::make_shared<EngineArgs>();
  auto& group = command_group(app, "engine", "the engine as a whole over --data and --cache");
  add_dirs(group, *args);
  group.fallthrough();

  auto* run = group.add_subcommand("run", "start the engine, run for the hold time or until a signal, stop it");
  run->add_option("--hold", args->hold, "how long to run");
  run->add_option("--refresh-interval", args->refresh_interval, "manifest refresh period");
  run->add_option("--ip-check-interval", args->ip_check_interval, "LAN-address check period");
  run->add_flag("--leave-running", args->leave_running, "end without stopping the services");
  run->callback([args] {
    const auto hold = duration_or_fail(args->hold);
    runtime::Runtime rt;
    auto outcome = rt.block_on(run_engine(*args, hold));
    rt.shutdown();
    if (!outcome) fail("the engine task did not finish: " + outcome.error().to_string());
    if (!*outcome) fail("engine run failed");
    std::fflush(stdout);
    std::_Exit(0);
  });

  auto* set = group.add_subcommand("set-manifest", "apply a manifest; print the resolved manifest");
  auto* file = set->add_option("--file", args->file, "manifest file");
  auto* url = set->add_option("--url", args->url, "manifest URL");
  auto* text = set->add_option("--text", args->text, "manifest text");
  file->excludes(url)->excludes(text);
  url->excludes(text);
  set->callback([args] {
    with_engine(*args, [&](const orchestrator::Orchestrator& engine) {
      Result<manifest::Manifest> applied = unexpected(BrindleError::configuration("one of --file, --url, --text"));
      if (!args->file.empty()) {
        applied = run_task(engine.set_manifest_from_file(args->file));
      } else if (!args->url.empty()) {
        applied = run_task(engine.set_manifest_from_url(args->url));
      } else if (!args->text.empty()) {
        auto parsed = manifest::Manifest::from_string(args->text);
        if (!parsed) fail(parsed.error().to_string());
        applied = run_task(engine.set_manifest(std::move(parsed).value()));
      }
      if (!applied) fail(applied.error().to_string());
      succeed(manifest_json(*applied));
    });
  });

  auto& overrides = command_group(group, "overrides", "the service overrides");
  auto* set_overrides = overrides.add_subcommand("set", "replace the service overrides");
  set_overrides->add_option("JSON", args->overrides, "the overrides map")->required();
  set_overrides->callback([args] {
    auto parsed = manifest::ServiceOverrides::from_json(args->overrides);
    if (!parsed) fail(parsed.error().to_string());
    with_engine(*args, [&](const orchestrator::Orchestrator& engine) {
      auto stored = run_task(engine.set_service_overrides(std::move(parsed).value()));
      if (!stored) fail(stored.error().to_string());
      succeed(kOk);
    });
  });
  auto* clear_overrides = overrides.add_subcommand("clear", "remove the service overrides");
  clear_overrides->callback([args] {
    with_engine(*args, [&](const orchestrator::Orchestrator& engine) {
      auto cleared = run_task(engine.clear_service_overrides());
      if (!cleared) fail(cleared.error().to_string());
      succeed(kOk);
    });
  });

  auto* history = group.add_subcommand("history", "the manifest history, newest first");
  history->callback([args] {
    with_engine(*args, [&](const orchestrator::Orchestrator& engine) {
      auto listed = run_task(engine.list_manifests());
      if (!listed) fail(listed.error().to_string());
      std::string out = "[";
      for (std::size_t i = 0; i < listed->size(); ++i) {
        if (i > 0) out += ",";
        out += manifest_json((*listed)[i]);
      }
      succeed(out + "]");
    });
  });

  auto* status = group.add_subcommand("status", "the engine status report");
  status->callback([args] {
    with_engine(*args, [&](const orchestrator::Orchestrator& engine) {
      auto report = run_task(engine.get_status());
      if (!report) fail(report.error().to_string());
      succeed(orchestrator::to_json(*report));
    });
  });

  auto* reset = group.add_subcommand("reset", "reset the database, the data or the cache directory");
  reset->add_option("WHAT", args->reset_what, "database, data or cache")
      ->required()
      ->check(CLI::IsMember({"database", "data", "cache"}));
  reset->callback([args] {
    with_engine(*args, [&](const orchestrator::Orchestrator& engine) {
      Result<void> done = args->reset_what == "database" ? run_task(engine.reset_database())
                          : args->reset_what == "data"   ? run_task(engine.reset_data())
                                                         : run_task(engine.reset_cache());
      if (!done) fail(done.error().to_string());
      succeed(kOk);
    });
  });

  auto* lan_ip = app.add_subcommand("lan-ip", "the machine's LAN address, or null");
  lan_ip->callback([] {
    auto found = utils::get_lan_ip();
    succeed(found ? json_string(*found) : "null");
  });
});

}  // namespace
}  // namespace engine_commands
}  // namespace brindle::harness
