// health --instance INSTANCE.json --config CHECK.json: one health check of
// the instance described by a marker file, with a health-check config; prints
// the new health record.
#include <memory>
#include <string>

#include "harness.hpp"
#include "manifest/decoding.hpp"
#include "reconciler/health/health.hpp"
#include "runtime/runtime.hpp"
#include "utils/formats/parse.hpp"

namespace brindle::harness {
namespace health_commands {
namespace {

struct Args {
  std::string instance;
  std::string config;
};

runtime::Task<Result<reconciler::HealthInfo>> run_check(reconciler::ServiceInstance instance,
                                                         manifest::HealthCheckConfig config) {
  reconciler::HealthChecker checker;
  co_return co_await checker.check(instance, config);
}

const bool registered = add_commands([](CLI::App& app) {
  auto* cmd = app.add_subcommand("health", "run one health check; print the health record");
  auto args = std::make_shared<Args>();
  cmd->add_option("--instance", args->instance, "instance marker JSON file")->required();
  cmd->add_option("--config", args->config, "health-check config JSON file")->required();
  cmd->callback([args] {
    auto marker = reconciler::marker_from_json(read_file_or_fail(args->instance));
    if (!marker) fail(marker.error().to_string());
    auto config = utils::from_json<manifest::HealthCheckConfig>(read_file_or_fail(args->config));
    if (!config) fail(config.error().to_string());
    reconciler::ServiceInstance instance;
    instance.service.name = marker->service_name;
    instance.status = reconciler::ServiceStatus::from_marker(*marker);
    runtime::Runtime rt(runtime::RuntimeOptions{2, 2});
    auto outcome = rt.block_on(run_check(std::move(instance), std::move(*config)));
    if (!outcome) fail(outcome.error().to_string());
    if (!*outcome) fail(outcome->error().to_string());
    succeed(reconciler::to_json(**outcome));
  });
});

}  // namespace
}  // namespace health_commands
}  // namespace brindle::harness
