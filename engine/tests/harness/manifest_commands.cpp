// manifest parse FILE: the manifest loader on a file's text.
#include "harness.hpp"
#include "manifest/manifest.hpp"
#include "runtime/runtime.hpp"

namespace brindle::harness {
namespace manifest_commands {
namespace {

const bool registered = add_commands([](CLI::App& app) {
  auto& group = command_group(app, "manifest", "manifest loading and transforms");
  static std::string parse_path;
  auto* parse = group.add_subcommand("parse", "read, name and validate a manifest from a file's text");
  parse->add_option("FILE", parse_path)->required();
  parse->callback([] {
    auto m = manifest::Manifest::from_string(read_file_or_fail(parse_path));
    if (!m) fail(m.error().to_string());
    succeed(m->to_json());
  });
  static std::string load_path;
  auto* load = group.add_subcommand("load", "load a manifest from a file (source set to the path)");
  load->add_option("FILE", load_path)->required();
  load->callback([] {
    runtime::Runtime rt;
    auto joined = rt.block_on(manifest::Manifest::from_file(load_path));
    if (!joined) fail("the load task did not finish");
    auto& m = *joined;
    if (!m) fail(m.error().to_string());
    succeed(m->to_json());
  });
});

}  // namespace
}  // namespace manifest_commands
}  // namespace brindle::harness
