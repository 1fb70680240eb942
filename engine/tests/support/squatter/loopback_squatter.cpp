// Another program on a loopback address the engine's clients might reach:
// `brindle-test-squatter ADDRESS PORT` listens there (PORT 0: any), prints
// "ready PORT", then answers every request 200 `{}` with permissive CORS and
// prints "request METHOD TARGET origin=ORIGIN" for it. Run as another user,
// it is whoever would stand in for the API.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string header_value(const std::string& head, const char* name) {
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string key = std::string("\r\n") + name + ":";
  const auto at = lower.find(key);
  if (at == std::string::npos) return "-";
  auto start = at + key.size();
  while (start < head.size() && head[start] == ' ') ++start;
  return head.substr(start, head.find("\r\n", start) - start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string address = argv[1];
  const bool v6 = address.find(':') != std::string::npos;
  const int s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage storage{};
  socklen_t len = 0;
  const auto port = htons(static_cast<unsigned short>(std::atoi(argv[2])));
  if (v6) {
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = port;
    if (::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) return 2;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = port;
    if (::inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) return 2;
    len = sizeof *a;
  }
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&storage), len) != 0 || ::listen(s, 64) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&storage), &len) != 0) {
    std::perror("bind");
    return 1;
  }
  const auto bound = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                              : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  std::printf("ready %u\n", bound);
  std::fflush(stdout);
  for (;;) {
    const int conn = ::accept(s, nullptr, nullptr);
    if (conn < 0) continue;
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const auto n = ::read(conn, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    if (!head.empty()) {
      std::printf("request %s origin=%s\n", head.substr(0, head.find("\r\n")).c_str(),
                  header_value(head, "origin").c_str());
      std::fflush(stdout);
      const char answer[] =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n"
          "Access-Control-Allow-Methods: GET,POST,DELETE\r\nAccess-Control-Allow-Headers: *\r\n"
          "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
      [[maybe_unused]] const auto written = ::write(conn, answer, sizeof answer - 1);
    }
    ::close(conn);
  }
}
