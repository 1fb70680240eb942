#pragma once
// The inspector served from this test process over the stand-ins, and the
// ways a test reaches it: brindle-inspect as a child, or a client of its
// own. Every test here runs in network and PID namespaces of its own
// (brindle_add_port_test), so 3033 and 1025 are free unless it holds them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "../json_path.hpp"
#include "../stand_in.hpp"
#include "config/capability.hpp"
#include "config/configuration.hpp"
#include "devtools.grpc.pb.h"
#include "devtools/devtools_server.hpp"
#include "support/run_harness.hpp"
#include "support/temp_dir.hpp"
#include "utils/formats/json_reader.hpp"
#include "utils/os/unique_fd.hpp"

namespace brindle::desktop::devtools::testing {

namespace v1 = ::brindle::devtools::v1;

// A listener of this test's on 127.0.0.1:port.
inline utils::os::UniqueFd hold_port(std::uint16_t port, bool reuseport = false) {
  utils::os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  // Past TIME_WAIT entries of an earlier test on the port; a listener
  // still keeps any other from binding it.
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (reuseport) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 8) != 0) {
    ADD_FAILURE() << "cannot hold 127.0.0.1:" << port;
  }
  return fd;
}

// The records of a stream, one JSON object a line.
inline std::vector<utils::Value> json_lines(const std::string& text) {
  std::vector<utils::Value> out;
  for (const auto& line : brindle::testing::lines_of(text)) {
    auto value = utils::parse_json(line);
    if (!value) {
      ADD_FAILURE() << "not JSON: " << line;
      continue;
    }
    out.push_back(std::move(*value));
  }
  return out;
}

class ServedInspector : public ::testing::Test {
 protected:
  void SetUp() override {
    // brindle-inspect finds devtools.json below XDG_RUNTIME_DIR, as the
    // single-instance guard's directory.
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    runtime_ = dir_ / "com.qdx.brindle";
    ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
  }
  void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }

  InspectorParts parts() {
    return InspectorParts{logs_, metrics_, config::application_config(), config::resolved_capability(), runtime_};
  }

  ::testing::AssertionResult start() {
    auto started = start_inspector(parts());
    if (!started) return ::testing::AssertionFailure() << started.error();
    inspector_ = std::move(*started);
    return ::testing::AssertionSuccess();
  }

  brindle::testing::HarnessRun inspect(std::vector<std::string> args) {
    return brindle::testing::run_program(BRINDLE_INSPECT, args);
  }

  std::unique_ptr<v1::Inspector::Stub> client() {
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    auto channel = grpc::CreateCustomChannel("ipv4:127.0.0.1:" + std::to_string(inspector_->port()),
                                             grpc::InsecureChannelCredentials(), arguments);
    return v1::Inspector::NewStub(channel);
  }

  brindle::testing::TempDir dir_;
  std::filesystem::path runtime_;
  StandInLogSource logs_;
  StandInMetrics metrics_;
  std::unique_ptr<Inspector> inspector_;
};

}  // namespace brindle::desktop::devtools::testing
