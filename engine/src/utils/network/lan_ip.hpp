#pragma once
// The machine's address on the local network: the default interface's first
// IPv4 address, else the local address the kernel picks for a UDP socket
// connected towards a public address (nothing is sent). Stateless, no cache.
#include <optional>
#include <string>

namespace brindle::utils {

// Dotted IPv4 text, or none when both lookups fail. Logs nothing.
std::optional<std::string> get_lan_ip();

// The two halves, for tests.
std::optional<std::string> default_interface_ipv4();
std::optional<std::string> udp_route_ipv4();

}  // namespace brindle::utils
