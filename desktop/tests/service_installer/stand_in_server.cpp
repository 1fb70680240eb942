// brindle-test-stand-in PORT STATUS: answers GET /api/orchestrator/status on
// 127.0.0.1:PORT with STATUS until SIGTERM; prints "ready" once listening.
// The probes' tests run it as another user.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/http_test_server.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: brindle-test-stand-in PORT STATUS\n", stderr);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before the server's thread starts, so that it inherits the mask.
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  brindle::testing::HttpTestServer server(static_cast<std::uint16_t>(std::stoi(argv[1])));
  const auto status = static_cast<unsigned>(std::stoi(argv[2]));
  server.set("/api/orchestrator/status", brindle::testing::HttpReply::text(status, ""));
  std::puts("ready");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
