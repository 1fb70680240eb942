// The manifest pipeline's steps and the service hashes on files:
//   manifest resolve FILE
//   manifest override FILE OVERRIDES
//   manifest render FILE --home H --data D --cache C --lan-ip IP --secret S
//   service hash FILE NAME
#include "harness.hpp"
#include "manifest/manifest.hpp"
#include "manifest/overrides.hpp"
#include "manifest/render.hpp"
#include "utils/formats/json_writer.hpp"
#include "utils/os/platform.hpp"

namespace brindle::harness {
namespace transform_commands {
namespace {

// The engine's version text in this build.
constexpr std::string_view kOrchestratorVersion = "0.1.0";

manifest::Manifest load_or_fail(const std::string& path) {
  auto m = manifest::Manifest::from_string(read_file_or_fail(path));
  if (!m) fail(m.error().to_string());
  return std::move(m).value();
}

template <class T>
void succeed_or_fail(const Result<T>& r, const manifest::Manifest& m) {
  if (!r) fail(r.error().to_string());
  succeed(m.to_json());
}

const bool registered = add_commands([](CLI::App& app) {
  auto& group = command_group(app, "manifest", "manifest loading and transforms");

  static std::string resolve_path;
  auto* resolve = group.add_subcommand("resolve", "resolve a manifest for this platform");
  resolve->add_option("FILE", resolve_path)->required();
  resolve->callback([] {
    auto m = load_or_fail(resolve_path);
    succeed_or_fail(m.resolve(utils::Platform::detect()), m);
  });

  static std::string override_path, overrides_path;
  auto* apply = group.add_subcommand("override", "apply a service overrides document to a manifest");
  apply->add_option("FILE", override_path)->required();
  apply->add_option("OVERRIDES", overrides_path)->required();
  apply->callback([] {
    auto m = load_or_fail(override_path);
    auto overrides = manifest::ServiceOverrides::from_json(read_file_or_fail(overrides_path));
    if (!overrides) fail(overrides.error().to_string());
    succeed_or_fail(m.override_with(*overrides), m);
  });

  static std::string render_path;
  static manifest::HostVars host;
  static manifest::OrchestratorVars orchestrator;
  static std::string data_dir, cache_dir;
  auto* render = group.add_subcommand("render", "resolve a manifest, then render its templates");
  render->add_option("FILE", render_path)->required();
  render->add_option("--home", host.home_dir, "home directory")->required();
  render->add_option("--data", data_dir, "data directory")->required();
  render->add_option("--cache", cache_dir, "cache directory")->required();
  render->add_option("--lan-ip", host.lan_ip, "LAN address")->required();
  render->add_option("--secret", host.transient_secret, "per-run secret")->required();
  render->callback([] {
    auto m = load_or_fail(render_path);
    auto platform = utils::Platform::detect();
    if (auto r = m.resolve(platform); !r) fail(r.error().to_string());
    host.platform = platform.os;
    host.arch = platform.arch;
    orchestrator = manifest::OrchestratorVars{std::string(kOrchestratorVersion), data_dir, cache_dir};
    succeed_or_fail(m.render_with(host, orchestrator), m);
  });

  auto& service = command_group(app, "service", "operations on one service of a manifest");
  static std::string hash_path, hash_name;
  auto* hash = service.add_subcommand("hash", "the source and runtime hashes of a service as declared");
  hash->add_option("FILE", hash_path)->required();
  hash->add_option("NAME", hash_name, "the service's key")->required();
  hash->callback([] {
    auto m = load_or_fail(hash_path);
    auto it = m.services.find(hash_name);
    if (it == m.services.end()) fail(BrindleError::service_not_found(hash_name).to_string());
    utils::JsonWriter w;
    w.begin_object()
        .field("source_hash", it->second.calculate_source_hash())
        .field("runtime_hash", it->second.calculate_runtime_hash())
        .end_object();
    succeed(w.text());
  });
});

}  // namespace
}  // namespace transform_commands
}  // namespace brindle::harness
