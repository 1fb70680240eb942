#include "devtools/devtools_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "devtools/config_view.hpp"
#include "devtools/discovery_file.hpp"
#include "devtools/loopback_listener.hpp"
#include "devtools/service.hpp"
#include "utils/os/socket_owner.hpp"

namespace brindle::desktop::devtools {
namespace {

// Each open log stream holds one of them while it runs.
constexpr int kMaxServerThreads = 16;
// How long a stopping inspector lets its calls finish before cancelling them.
constexpr std::chrono::milliseconds kShutdownGrace{500};

// Idle connections of this user go after these; another user's never
// get past the accept.
constexpr int kHandshakeLimitMs = 10'000;
constexpr int kIdleLimitMs = 60'000;

// The same-user rule of every call, asked already when the connection is
// accepted (the kernel's record of the caller's socket): another user's
// connection is closed before gRPC holds it, so that none can keep a
// descriptor of the application open.
bool same_user_at_accept(int connection_fd, const utils::os::TcpEndpoint& inspector) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(connection_fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) {
    return false;
  }
  utils::os::TcpEndpoint end;
  end.family = utils::os::Family::Ipv4;
  std::memcpy(end.address.data(), &peer.sin_addr, sizeof peer.sin_addr);
  end.port = ntohs(peer.sin_port);
  auto owner = utils::os::tcp_socket_owner(end, inspector);
  return owner && *owner && **owner == ::geteuid();
}

detail::v1::AppConfig served_config(const InspectorParts& parts) {
  detail::v1::AppConfig out;
  out.set_identifier(parts.config.identifier);
  out.set_product_name(parts.config.product_name);
  out.set_version(parts.config.version);
  out.set_configuration_json(configuration_json(parts.config));
  for (const auto& [kind, count] : granted_commands_by_kind(parts.capability)) {
    (*out.mutable_granted_commands())[kind] = count;
  }
  return out;
}

class ServedInspector final : public Inspector {
 public:
  ServedInspector(std::unique_ptr<LoopbackListener> listener, std::filesystem::path runtime_directory)
      : listener_(std::move(listener)), runtime_directory_(std::move(runtime_directory)) {}

  ~ServedInspector() override {
    listener_->stop_accepting();
    if (service_) service_->stop();
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
    server_.reset();
    if (wrote_discovery_file_) {
      std::error_code ec;
      std::filesystem::remove(runtime_directory_ / kDiscoveryFileName, ec);
    }
  }

  std::uint16_t port() const override { return listener_->port(); }

  // The failure's text when gRPC does not start.
  std::optional<std::string> serve(const InspectorParts& parts) {
    utils::os::TcpEndpoint endpoint;
    endpoint.family = utils::os::Family::Ipv4;
    const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
    std::memcpy(endpoint.address.data(), &loopback, sizeof loopback);
    endpoint.port = listener_->port();
    gate_ = std::make_unique<detail::PeerGate>(endpoint, ::geteuid(), utils::os::tcp_socket_owner);
    service_ = std::make_unique<detail::InspectorService>(parts.logs, parts.metrics, served_config(parts), *gate_);

    // No listening port of gRPC's own: the connections come from the
    // listener, which binds 127.0.0.1 exactly and never shares its port.
    grpc::ServerBuilder builder;
    handoff_ = builder.experimental().AddExternalConnectionAcceptor(
        grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, grpc::InsecureServerCredentials());
    builder.SetSyncServerOption(grpc::ServerBuilder::NUM_CQS, 1);
    builder.SetSyncServerOption(grpc::ServerBuilder::MIN_POLLERS, 1);
    builder.SetSyncServerOption(grpc::ServerBuilder::MAX_POLLERS, 2);
    grpc::ResourceQuota quota("brindle-devtools");
    quota.SetMaxThreads(kMaxServerThreads);
    builder.SetResourceQuota(quota);
    // A connection of this user that never speaks, or stops, is closed too.
    builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, kHandshakeLimitMs);
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, kIdleLimitMs);
    builder.RegisterService(service_.get());
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
    interceptors.push_back(gate_->interceptor_factory());
    builder.experimental().SetInterceptorCreators(std::move(interceptors));
    server_ = builder.BuildAndStart();
    if (!server_) return fmt::format("cannot start the gRPC server on 127.0.0.1:{}", listener_->port());

    listener_->start_accepting(
        [handoff = handoff_.get()](int listener_fd, int connection_fd) {
          grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters connection;
          connection.listener_fd = listener_fd;
          connection.fd = connection_fd;
          handoff->HandleNewConnection(&connection);
        },
        [endpoint](int connection_fd) { return same_user_at_accept(connection_fd, endpoint); });
    return std::nullopt;
  }

  std::optional<std::string> publish() {
    auto written = write_discovery_file(runtime_directory_, DiscoveryRecord{::getpid(), listener_->port()});
    if (!written) return written.error();
    wrote_discovery_file_ = true;
    return std::nullopt;
  }

 private:
  // Destroyed from the last up: the server first, whose calls use the
  // service and the gate; the listener's thread is stopped before.
  std::unique_ptr<LoopbackListener> listener_;
  const std::filesystem::path runtime_directory_;
  std::unique_ptr<detail::PeerGate> gate_;
  std::unique_ptr<detail::InspectorService> service_;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> handoff_;
  std::unique_ptr<grpc::Server> server_;
  bool wrote_discovery_file_ = false;
};

}  // namespace

error::Expected<std::unique_ptr<Inspector>, std::string> start_inspector(InspectorParts parts) {
  std::string last_error;
  auto try_port = [&](std::uint16_t port) -> std::unique_ptr<ServedInspector> {
    auto listener = LoopbackListener::bind(port);
    if (!listener) {
      last_error = std::move(listener).error();
      return nullptr;
    }
    auto inspector = std::make_unique<ServedInspector>(std::move(*listener), parts.runtime_directory);
    if (auto failed = inspector->serve(parts)) {
      last_error = std::move(*failed);
      return nullptr;
    }
    return inspector;
  };

  auto inspector = try_port(kPreferredPort);
  for (unsigned port = parts.first_fallback_port; !inspector && port <= parts.last_fallback_port; ++port) {
    if (port != kPreferredPort) inspector = try_port(static_cast<std::uint16_t>(port));
  }
  if (!inspector) return error::unexpected(fmt::format(fmt::runtime(kNotStarted), last_error));
  if (auto failed = inspector->publish()) return error::unexpected(fmt::format(fmt::runtime(kNotStarted), *failed));
  return std::unique_ptr<Inspector>(std::move(inspector));
}

}  // namespace brindle::desktop::devtools
