// asset_http_server --port P
// Serves the embedded asset table on 127.0.0.1:P as the window's scheme
// answers the page: status 200, the bytes and their Content-Type, no other
// header (no policy, no caching), so that browser tests run over the exact
// table. The connection's end marks the body's end. Prints
// "listening 127.0.0.1:PORT" once bound (P may be 0 for any free port).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "assets/embedded_assets.hpp"

namespace {

using namespace brindle::desktop::assets;

constexpr std::size_t kMaxHead = 16 * 1024;
// A browser opens connections ahead that it may never use.
constexpr int kReadTimeoutSeconds = 10;

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The request head, up to its blank line; empty when none arrives.
std::string read_head(int fd) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    head.append(buffer, static_cast<std::size_t>(n));
  }
  return head;
}

// The path of a request target: origin form or absolute form, without its
// query and fragment.
std::string_view target_path(std::string_view target) {
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with("/")) {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return target.substr(0, target.find_first_of("?#"));
}

std::string answer(std::string_view head) {
  auto line = head.substr(0, head.find("\r\n"));
  auto first = line.find(' ');
  auto second = line.find(' ', first == std::string_view::npos ? first : first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return "HTTP/1.1 400 Bad Request\r\n\r\n";
  auto method = line.substr(0, first);
  auto target = line.substr(first + 1, second - first - 1);
  if (method != "GET" && method != "HEAD") return "HTTP/1.1 405 Method Not Allowed\r\n\r\n";
  auto asset = embedded_assets().resolve(target_path(target));
  if (!asset) return "HTTP/1.1 404 Not Found\r\n\r\n";
  std::string response = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\n\r\n", asset->content_type);
  if (method == "GET") response += asset->bytes;
  return response;
}

void serve_connection(int fd) {
  timeval timeout{kReadTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string head = read_head(fd);
  if (!head.empty()) {
    send_all(fd, answer(head));
    ::shutdown(fd, SHUT_WR);
  }
  ::close(fd);
}

int usage() {
  fmt::print(stderr, "usage: asset_http_server --port P\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "--port") return usage();
  std::string_view text = argv[2];
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port > 65535) return usage();

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 128) != 0) {
    fmt::print(stderr, "asset_http_server: cannot listen on 127.0.0.1:{}: {}\n", port, std::strerror(errno));
    return 1;
  }
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  fmt::print("listening 127.0.0.1:{}\n", ntohs(address.sin_port));
  std::fflush(stdout);

  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors: wait for connections to close.
      if (errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      fmt::print(stderr, "asset_http_server: accept failed: {}\n", std::strerror(errno));
      return 1;
    }
    std::thread(serve_connection, fd).detach();
  }
}
