// platform: the identity the engine detects for choosing service variants.
#include "harness.hpp"
#include "utils/formats/json_writer.hpp"
#include "utils/os/platform.hpp"

namespace brindle::harness {
namespace platform_commands {
namespace {

const bool registered = add_commands([](CLI::App& app) {
  auto* cmd = app.add_subcommand("platform", "print the detected platform");
  cmd->callback([] {
    auto p = utils::Platform::detect();
    utils::JsonWriter w;
    w.begin_object().field("os", p.os).field("arch", p.arch).field("key", p.as_string()).end_object();
    succeed(w.text());
  });
});

}  // namespace
}  // namespace platform_commands
}  // namespace brindle::harness
