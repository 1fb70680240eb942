#include "api/peer_user.hpp"

#include <arpa/inet.h>

#include "api/layers.hpp"
#include "api/models.hpp"
#include "utils/log/log.hpp"

namespace brindle::api {

namespace http = utils::http_server;

namespace {

std::string endpoint_text(const utils::os::TcpEndpoint& end) {
  char text[INET6_ADDRSTRLEN] = {};
  const int family = end.family == utils::os::Family::Ipv4 ? AF_INET : AF_INET6;
  ::inet_ntop(family, end.address.data(), text, sizeof text);
  if (family == AF_INET6) return fmt::format("[{}]:{}", text, end.port);
  return fmt::format("{}:{}", text, end.port);
}

}  // namespace

// One netlink request of about 15 us (bench/api_bench): made on the
// connection's strand, not worth a trip to the blocking pool.
http::ConnectionScreen same_user_screen(uid_t engine_user) {
  return [engine_user](const http::ConnectionEnds& ends) -> std::optional<http::Response> {
    // The peer's socket is the one whose own end is this connection's far end.
    auto owner = utils::os::tcp_socket_owner(ends.peer, ends.local);
    if (owner && *owner && (**owner == engine_user || **owner == 0)) return std::nullopt;
    if (!owner) {
      log::warn(kApiServerTarget, "Refused a connection from {}: its user could not be told: {}",
                endpoint_text(ends.peer), owner.error().to_string());
    } else if (*owner) {
      log::debug(kApiServerTarget, "Refused a connection from {} of user {}", endpoint_text(ends.peer), **owner);
    } else {
      log::debug(kApiServerTarget, "Refused a connection from {}: no local process holds it", endpoint_text(ends.peer));
    }
    return error_response(403, std::string(kForbidden));
  };
}

}  // namespace brindle::api
