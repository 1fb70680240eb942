#pragma once
// Clients for tests that talk to a real server: one request per call through
// libcurl (no decoding of bodies, paths sent as they are), and a raw
// keep-alive connection that can be left idle and watched for its close.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brindle::testing {

struct HttpAnswer {
  long status = 0;  // 0: no answer (the error says why)
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::string error;

  // The first value of a header, if present (name in lower case).
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpAsk {
  std::string method = "GET";
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
};

HttpAnswer http_request(const std::string& url, const HttpAsk& ask = {});

// "http://127.0.0.1:{port}{target}".
std::string loopback_url(std::uint16_t port, std::string_view target);

// One TCP connection to 127.0.0.1:port, kept open between requests.
class RawConnection {
 public:
  // From 127.0.0.<from_host>: loopback as another host, for limits per peer address.
  explicit RawConnection(std::uint16_t port, std::uint8_t from_host = 1);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends a GET and reads one whole response (Content-Length bodies only);
  // nothing when the connection failed or ended first.
  std::optional<std::string> get(std::string_view target);
  // Sends text as it is.
  bool send(std::string_view text);
  // Reads one whole response; `bodyless` for the answer to a HEAD.
  std::optional<std::string> read_response(std::chrono::milliseconds limit = std::chrono::seconds(10),
                                           bool bodyless = false);
  // Whether the peer closes the connection (end of stream or reset) within
  // the limit, without sending anything more.
  bool closed_by_peer(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
  std::string pending_;
};

// Bodies as a browser would decode them.
std::string gunzip(std::string_view data);
std::string unbrotli(std::string_view data);

}  // namespace brindle::testing
