#pragma once
// The machine's address on the local network: the default interface's first
// IPv4 address, else the local address the kernel picks for a UDP socket
// connected towards a public address (nothing is sent). Stateless, no cache.
#include <optional>
#include <string>

#include "utils/os/unique_fd.hpp"

namespace brindle::utils {

// Dotted IPv4 text, or none when both lookups fail. Logs nothing.
std::optional<std::string> get_lan_ip();

// Whether the kernel reported a change of an IPv4 address, an IPv4 route or
// a link since the last call: the address can change only then, so a monitor
// that polls looks again only after one. Without its netlink socket every
// call says yes.
class AddressWatch {
 public:
  AddressWatch();
  bool changed();

 private:
  os::UniqueFd socket_;
};

// The two halves, for tests.
std::optional<std::string> default_interface_ipv4();
std::optional<std::string> udp_route_ipv4();

}  // namespace brindle::utils
