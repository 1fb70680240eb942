// discover --data D --cache C   one discovery pass; the adopted instances by name
// verify MARKER.json            whether the marker's instance still runs: true or false
// The log goes to stderr (debug lines with the harness's own --debug).
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine_setup.hpp"
#include "harness.hpp"
#include "reconciler/discovery/discovery.hpp"
#include "reconciler/state/store.hpp"
#include "runtime/runtime.hpp"
#include "utils/formats/json_writer.hpp"

namespace brindle::harness {
namespace discovery_commands {
namespace {

struct Args {
  std::string data_dir;
  std::string cache_dir;
  std::string marker_path;
};

reconciler::InstanceDiscovery open_discovery(const std::string& data_dir, const std::string& cache_dir) {
  return reconciler::InstanceDiscovery(std::make_shared<reconciler::InstanceStore>(open_store(data_dir)), cache_dir);
}

const bool registered = add_commands([](CLI::App& app) {
  auto args = std::make_shared<Args>();

  auto* discover = app.add_subcommand("discover", "run one discovery pass; print the adopted instances by name");
  discover->add_option("--data", args->data_dir, "data directory")->required();
  discover->add_option("--cache", args->cache_dir, "cache directory")->required();
  discover->callback([args] {
    auto discovery = open_discovery(args->data_dir, args->cache_dir);
    auto found = run_task(discovery.discover_all());
    if (!found) fail(found.error().to_string());
    std::vector<std::string> names;
    for (const auto& [name, instance] : *found) names.push_back(name);
    std::sort(names.begin(), names.end());
    utils::JsonWriter w;
    w.begin_object();
    for (const auto& name : names) write_json(w.key(name), found->at(name));
    w.end_object();
    if (w.failed()) fail(*w.error());
    succeed(w.text());
  });

  auto* verify = app.add_subcommand("verify", "verify one marker file against the running system");
  verify->add_option("MARKER", args->marker_path, "the marker as JSON")->required();
  verify->callback([args] {
    auto marker = reconciler::marker_from_json(read_file_or_fail(args->marker_path));
    if (!marker) fail(marker.error().to_string());
    // Verification reads no store, but the record needs one: a throwaway.
    std::string scratch = (std::filesystem::temp_directory_path() / "brindle-verify-XXXXXX").string();
    if (::mkdtemp(scratch.data()) == nullptr) fail("cannot create a scratch directory");
    auto discovery = open_discovery(scratch, scratch);
    auto verified = run_task(discovery.verify_instance(std::move(marker).value()));
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    if (!verified) fail(verified.error().to_string());
    succeed(*verified ? "true" : "false");
  });
});

}  // namespace
}  // namespace discovery_commands
}  // namespace brindle::harness
