#include "utils/network/lan_ip.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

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

// Whitespace-separated fields of one line of /proc/net/route.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    const auto begin = line.find_first_not_of(" \t", at);
    if (begin == std::string_view::npos) break;
    const auto end = std::min(line.find_first_of(" \t", begin), line.size());
    out.push_back(line.substr(begin, end - begin));
    at = end;
  }
  return out;
}

// The whole table in one read: the monitor asks every few seconds, and a
// stream with a string stream per line cost more than the rest of the check.
std::optional<std::string> read_route_table() {
  os::UniqueFd fd(::open("/proc/net/route", O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// The interface of the IPv4 default route with the lowest metric.
std::optional<std::string> default_route_interface() {
  const auto table = read_route_table();
  if (!table) return std::nullopt;
  std::string_view rest(*table);
  bool header = true;
  std::optional<std::string> best;
  unsigned long best_metric = std::numeric_limits<unsigned long>::max();
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (std::exchange(header, false)) continue;
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    const auto f = fields_of(line);
    if (f.size() < 8 || f[1] != "00000000" || f[7] != "00000000") continue;
    const std::string flags(f[3]);
    if ((std::strtoul(flags.c_str(), nullptr, 16) & 0x1) == 0) continue;  // RTF_UP
    const std::string metric(f[6]);
    const unsigned long m = std::strtoul(metric.c_str(), nullptr, 10);
    if (!best || m < best_metric) {
      best = std::string(f[0]);
      best_metric = m;
    }
  }
  return best;
}

}  // namespace

std::optional<std::string> default_interface_ipv4() {
  auto iface = default_route_interface();
  if (!iface || iface->size() >= IFNAMSIZ) return std::nullopt;
  // The interface's primary address, as the first IPv4 entry of its name in
  // the address list: one ioctl rather than a dump of every address.
  os::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  ifreq request{};
  std::memcpy(request.ifr_name, iface->data(), iface->size());
  request.ifr_addr.sa_family = AF_INET;
  if (::ioctl(fd.get(), SIOCGIFADDR, &request) != 0) return std::nullopt;
  if (request.ifr_addr.sa_family != AF_INET) return std::nullopt;
  sockaddr_in address{};
  std::memcpy(&address, &request.ifr_addr, sizeof address);
  return ipv4_text(address.sin_addr);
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

AddressWatch::AddressWatch() {
  os::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!fd) return;
  sockaddr_nl groups{};
  groups.nl_family = AF_NETLINK;
  groups.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&groups), sizeof groups) != 0) return;
  socket_ = std::move(fd);
}

bool AddressWatch::changed() {
  if (!socket_) return true;
  bool any = false;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Messages were dropped (ENOBUFS): what they said is unknown.
    if (n < 0 && errno == ENOBUFS) {
      any = true;
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;
    return any;
  }
}

std::optional<std::string> get_lan_ip() {
  if (auto address = default_interface_ipv4()) return address;
  return udp_route_ipv4();
}

}  // namespace brindle::utils
