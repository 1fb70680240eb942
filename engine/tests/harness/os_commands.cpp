// port-owner: which process holds a local port, by the stop side's rule.
#include <cstdint>
#include <memory>

#include "harness.hpp"
#include "utils/formats/json_writer.hpp"
#include "utils/os/socket_table.hpp"

namespace brindle::harness {
namespace os_commands {
namespace {

const bool registered = add_commands([](CLI::App& app) {
  auto* cmd = app.add_subcommand("port-owner", "print the PID holding a local TCP or UDP port, or null");
  auto port = std::make_shared<int>(0);
  cmd->add_option("PORT", *port, "local port")->required()->check(CLI::Range(1, 65535));
  cmd->callback([port] {
    utils::os::LinuxSocketTable table;
    auto owner = table.port_owner(static_cast<std::uint16_t>(*port));
    if (!owner) fail("Failed to get sockets: " + owner.error().to_string());
    utils::JsonWriter w;
    if (*owner) {
      w.number(static_cast<std::int64_t>(**owner));
    } else {
      w.null();
    }
    succeed(w.text());
  });
});

}  // namespace
}  // namespace os_commands
}  // namespace brindle::harness
