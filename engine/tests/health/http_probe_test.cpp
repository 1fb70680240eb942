#include "reconciler/health/http_probe.hpp"

#include <string>

#include <gtest/gtest.h>

namespace brindle::reconciler {
namespace {

TEST(HttpProbeRequest, WhatIsSentForAProbeUrl) {
  struct Case {
    const char* url;
    const char* target;  // null: refused with `refusal`
    const char* refusal = nullptr;
  };
  const Case cases[] = {
      {"http://localhost:8080/health", "/health"},
      {"http://localhost:8080", "/"},
      {"http://localhost:8080?ready=1", "/?ready=1"},
      {"HTTP://localhost:8080/x", "/x"},
      {"http://localhost:8080/a/./b/../health?next=/../x#top", "/a/health?next=/../x"},
      {"http://localhost:8080/../../etc/passwd", "/etc/passwd"},
      {"http://localhost:8080/a/b/..", "/a/"},
      {"http://localhost:8080health", nullptr, "URL port is not a number from 0 to 65535: 8080health"},
      {"http://localhost:8080:1/x", nullptr, "URL port is not a number from 0 to 65535: 8080:1"},
      {"http://localhost:99999/", nullptr, "URL port is not a number from 0 to 65535: 99999"},
      {"http://localhost:9090/x", nullptr, "URL port is not the service's port 8080: 9090"},
      {"http://localhost/x", nullptr, "URL port is not the service's port 8080: 80"},
      {"http://localhost:8080@evil.example/x", nullptr, "URL carries user info"},
      {"http://127.0.0.1:8080/", nullptr, "URL host is not localhost: 127.0.0.1"},
      {"http://[::1]:8080/", nullptr, "URL host is not localhost: [::1]"},
      {"https://localhost:8080/", nullptr, "URL scheme is not http"},
      {"http://localhost:8080/a b", nullptr, "URL contains a space or a control character"},
      {"http://localhost:8080/x\r\nX-Injected: 1", nullptr, "URL contains a space or a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto request = probe_request(c.url, 8080);
    if (!c.target) {
      ASSERT_FALSE(request) << *request;
      EXPECT_EQ(request.error(), c.refusal);
      continue;
    }
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(*request, std::string("GET ") + c.target + " HTTP/1.1\r\nHost: localhost:8080\r\nAccept: */*\r\n\r\n");
  }
}

TEST(HttpProbeResponse, StatusOfTheFinalHead) {
  struct Case {
    std::string received;
    int status;  // 0: more is needed; -1: not an HTTP answer
  };
  const Case cases[] = {
      {"", 0},
      {"HTT", 0},
      {"HTTP/1.1 200 OK\r\n", 0},
      {"HTTP/1.1 200 OK\r\n\r\n", 200},
      {"HTTP/1.0 503 Service Unavailable\r\nRetry-After: 1\r\n\r\nbody", 503},
      {"HTTP/1.1 204\n\n", 204},
      {"HTTP/2 200 \r\n\r\n", 200},
      {"HTTP/1.1 100 Continue\r\n\r\n", 0},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 404 Not Found\r\n\r\n", 404},
      {"HTTP/1.1 101 Switching Protocols\r\n\r\n", 101},
      {"SSH-2.0-OpenSSH_9.2\r\n", -1},
      {"hello\n\n", -1},
      {"HTTP/1.1 2000 OK\r\n\r\n", -1},
      {"HTTP/1.1 20 OK\r\n\r\n", -1},
      {"HTTP/one 200 OK\r\n\r\n", -1},
      {"HTTP/1.1 200 OK\r\n" + std::string(kMaxResponseHead, 'x'), -1},
      {"HTTP/1.1 100 Continue\r\n\r\nSSH-2.0\r\n\r\n", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.received.substr(0, 60));
    const HeadReading reading = read_response_head(c.received);
    if (c.status == 0) {
      EXPECT_TRUE(std::holds_alternative<NeedMore>(reading));
    } else if (c.status < 0) {
      EXPECT_TRUE(std::holds_alternative<NotHttp>(reading));
    } else {
      ASSERT_TRUE(std::holds_alternative<FinalStatus>(reading));
      EXPECT_EQ(std::get<FinalStatus>(reading).code, c.status);
    }
  }
}

}  // namespace
}  // namespace brindle::reconciler
