// The desktop benchmarks' client of the test hooks' control socket: one
// JSON request a line, one answer until the hooks close the connection.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace brindle::bench::desktop {

using Json = nlohmann::json;

inline Json request(const std::filesystem::path& socket_path, const Json& body) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    if (fd >= 0) ::close(fd);
    return Json();
  }
  // Above the hooks' 20 s limit for a page script: an answer that never
  // comes ends the wait instead of the benchmark.
  timeval limit{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  const std::string line = body.dump() + "\n";
  (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string reply;
  std::array<char, 4096> buffer{};
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) reply.append(buffer.data(), static_cast<std::size_t>(n));
  ::close(fd);
  auto parsed = Json::parse(reply, nullptr, false);
  return parsed.is_discarded() ? Json() : parsed;
}

inline Json eval(const std::filesystem::path& socket_path, const std::string& body) {
  auto reply = request(socket_path, {{"op", "eval"}, {"body", body}});
  return reply.is_object() && reply.value("ok", false) ? reply["value"] : Json();
}

inline double number(const Json& value) { return value.is_number() ? value.get<double>() : -1.0; }

}  // namespace brindle::bench::desktop
