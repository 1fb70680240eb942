#include "utils/network/lan_ip.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "utils/os/unique_fd.hpp"

namespace brindle::utils {
namespace {

// A fixed public resolver address: the connect only fixes the route.
constexpr const char* kPublicAddress = "1.1.1.1";
constexpr std::uint16_t kPublicPort = 80;

std::string ipv4_text(const in_addr& addr) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr, text, sizeof text);
  return text;
}

// The interface of the IPv4 default route with the lowest metric.
std::optional<std::string> default_route_interface() {
  std::ifstream routes("/proc/net/route");
  if (!routes) return std::nullopt;
  std::string line;
  std::getline(routes, line);  // header
  std::optional<std::string> best;
  unsigned long best_metric = std::numeric_limits<unsigned long>::max();
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    if (destination != "00000000" || mask != "00000000") continue;
    const unsigned long up = std::strtoul(flags.c_str(), nullptr, 16) & 0x1;  // RTF_UP
    if (up == 0) continue;
    const unsigned long m = std::strtoul(metric.c_str(), nullptr, 10);
    if (!best || m < best_metric) {
      best = iface;
      best_metric = m;
    }
  }
  return best;
}

}  // namespace

std::optional<std::string> default_interface_ipv4() {
  auto iface = default_route_interface();
  if (!iface) return std::nullopt;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || *iface != a->ifa_name) continue;
    found = ipv4_text(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr);
    break;
  }
  ::freeifaddrs(list);
  return found;
}

std::optional<std::string> udp_route_ipv4() {
  os::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return std::nullopt;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(kPublicPort);
  ::inet_pton(AF_INET, kPublicAddress, &remote.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) return std::nullopt;
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &size) != 0) return std::nullopt;
  return ipv4_text(bound.sin_addr);
}

std::optional<std::string> get_lan_ip() {
  if (auto address = default_interface_ipv4()) return address;
  return udp_route_ipv4();
}

}  // namespace brindle::utils
