#pragma once
// Running checks on a runtime, and a loopback HTTP responder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "reconciler/health/health.hpp"
#include "runtime/runtime.hpp"
#include "utils/os/unique_fd.hpp"

namespace brindle::health_test {

namespace os = utils::os;
using reconciler::HealthInfo;
using reconciler::ServiceInstance;

inline runtime::Task<Result<HealthInfo>> run_check(const ServiceInstance* instance,
                                                   const manifest::HealthCheckConfig* config) {
  reconciler::HealthChecker checker;
  co_return co_await checker.check(*instance, *config);
}

inline Result<HealthInfo> check(runtime::Runtime& rt, const ServiceInstance& instance,
                                const manifest::HealthCheckConfig& config) {
  auto outcome = rt.block_on(run_check(&instance, &config));
  if (!outcome) return unexpected(BrindleError::process(outcome.error().to_string()));
  return std::move(*outcome);
}

inline ServiceInstance instance_on(std::optional<std::uint16_t> port, std::string name = "svc") {
  ServiceInstance i;
  i.service.name = std::move(name);
  i.status.state = reconciler::ServiceState::Running;
  i.status.port = port;
  return i;
}

// A listening socket on 127.0.0.1 with a port of the kernel's choice.
inline os::UniqueFd listen_loopback(std::uint16_t& port) {
  os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd.get(), 64);
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// A port that nothing listens on (bound, then closed).
inline std::uint16_t closed_port() {
  std::uint16_t port = 0;
  listen_loopback(port);
  return port;
}

// What a client sent up to the end of its request head (or until it stopped).
inline std::string read_request_head(int fd) {
  char buf[4096];
  std::string request;
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  return request;
}

// Answers every request with one status and an empty body, or never answers.
class HttpResponder {
 public:
  explicit HttpResponder(int status, bool silent = false) : status_(status), silent_(silent) {
    listener_ = listen_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpResponder() {
    stop_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int requests() const { return requests_; }
  std::string last_request() const { return last_; }

 private:
  void serve() {
    std::vector<os::UniqueFd> held;
    while (!stop_) {
      os::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) break;
      const std::string request = read_request_head(conn.get());
      ++requests_;
      last_ = request;
      if (silent_) {
        held.push_back(std::move(conn));
        continue;
      }
      const std::string body = status_ == 204 ? "" : "ok";
      const std::string response = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)!::write(conn.get(), response.data(), response.size());
    }
  }

  int status_;
  bool silent_;
  std::uint16_t port_ = 0;
  os::UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::string last_;
  std::thread thread_;
};

// Listens on 127.0.0.1 or ::1 and answers each connection with its chunks,
// one write each, then holds the connection open or closes it.
class ScriptedResponder {
 public:
  enum class After { Hold, Close };
  ScriptedResponder(int family, std::vector<std::string> chunks, After after)
      : chunks_(std::move(chunks)), after_(after) {
    listener_ = os::UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      int only = 1;
      ::setsockopt(listener_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      len = sizeof *v6;
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *v4;
    }
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(listener_.get(), 16);
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedResponder() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    std::vector<os::UniqueFd> held;
    while (true) {
      os::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) break;
      (void)read_request_head(conn.get());
      for (const auto& chunk : chunks_) {
        (void)!::write(conn.get(), chunk.data(), chunk.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // lands as reads of its own
      }
      if (after_ == After::Hold) held.push_back(std::move(conn));
    }
  }

  std::vector<std::string> chunks_;
  After after_;
  std::uint16_t port_ = 0;
  os::UniqueFd listener_;
  std::thread thread_;
};

}  // namespace brindle::health_test
