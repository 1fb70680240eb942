#include "api/server.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "api/auth.hpp"
#include "api/layers.hpp"
#include "api/peer_user.hpp"
#include "api/routes.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/task.hpp"
#include "utils/log/log.hpp"

namespace brindle::api {

namespace http = utils::http_server;

namespace {

constexpr std::string_view kStarting = "Starting Brindle API server on {} (IPv4/IPv6 with graceful shutdown)";
constexpr std::string_view kShutDown = "API server shut down gracefully";

runtime::Task<error::Expected<void, error::IoError>> serve_then_log(
    runtime::Task<error::Expected<void, error::IoError>> serving) {
  auto served = co_await std::move(serving);
  if (served) log::warn(kApiServerTarget, "{}", kShutDown);
  co_return served;
}

constexpr std::string_view kIpv4Loopback = "127.0.0.1";
constexpr std::string_view kIpv6Loopback = "::1";
// Port 0: the port the kernel chose on 127.0.0.1 may be held on [::1] by
// another program; a fresh pair is tried this many times.
constexpr int kAnyPortAttempts = 16;

error::IoError bind_failure(const SocketAddress& address, const error::IoError& failure) {
  return error::IoError{failure.code, fmt::format(fmt::runtime(kBindFailed), address.to_string(), failure.to_string())};
}

// No IPv6 loopback to hold: the kernel has no IPv6, or lo has it disabled.
bool no_ipv6_loopback(const error::IoError& failure) {
  return failure.code == std::errc::address_not_available || failure.code == std::errc::address_family_not_supported;
}

struct BoundPair {
  http::Server ipv4;
  std::optional<http::Server> ipv6;
};

error::Expected<BoundPair, error::IoError> bind_loopback_pair(const runtime::Executor& ex, const SocketAddress& wanted,
                                                              const http::Router& routes,
                                                              const http::ServerOptions& options) {
  for (int attempt = 1;; ++attempt) {
    auto ipv4 = http::Server::bind(ex, wanted.ip, wanted.port, routes, options);
    if (!ipv4) return error::unexpected(bind_failure(wanted, ipv4.error()));
    if (wanted.ip != kIpv4Loopback) return BoundPair{std::move(ipv4).value(), std::nullopt};
    const SocketAddress twin{std::string(kIpv6Loopback), ipv4->port()};
    auto ipv6 = http::Server::bind(ex, twin.ip, twin.port, routes, options);
    if (ipv6) return BoundPair{std::move(ipv4).value(), std::move(ipv6).value()};
    if (no_ipv6_loopback(ipv6.error())) {
      log::warn(kApiServerTarget, fmt::runtime(kNoIpv6Loopback), bind_failure(twin, ipv6.error()).to_string(),
                ipv4->local_address());
      return BoundPair{std::move(ipv4).value(), std::nullopt};
    }
    const bool retry = wanted.port == 0 && ipv6.error().code == std::errc::address_in_use && attempt < kAnyPortAttempts;
    if (!retry) return error::unexpected(bind_failure(twin, ipv6.error()));
  }
}

// The shutdown signal closes both listeners at once: a daemon taking over
// binds both addresses as soon as the first is free.
runtime::Task<void> signal_both(runtime::Task<void> shutdown, runtime::CancelToken ipv6_stop) {
  co_await std::move(shutdown);
  ipv6_stop.cancel();
}

// The IPv6 listener serves until the IPv4 one has ended, whatever ended it.
runtime::Task<error::Expected<void, error::IoError>> serve_pair(
    runtime::Task<error::Expected<void, error::IoError>> ipv4_serving,
    runtime::Task<error::Expected<void, error::IoError>> ipv6_serving, runtime::CancelToken ipv6_stop) {
  const auto ex = co_await boost::asio::this_coro::executor;
  auto ipv6_task = runtime::spawn(ex, std::move(ipv6_serving));
  auto served = co_await std::move(ipv4_serving);
  ipv6_stop.cancel();
  auto ipv6_served = co_await std::move(ipv6_task).join();
  if (!served) co_return served;
  if (!ipv6_served) co_return error::unexpected(error::IoError::from_errno(EIO, ipv6_served.error().to_string()));
  co_return std::move(ipv6_served).value();
}

runtime::Task<error::Expected<void, error::IoError>> bind_and_serve(ApiServer server, runtime::Task<void> shutdown) {
  const auto ex = co_await boost::asio::this_coro::executor;
  auto listening = std::move(server).listen(ex);
  if (!listening) co_return error::unexpected(std::move(listening).error());
  co_return co_await listening->serve(std::move(shutdown));
}

}  // namespace

std::string SocketAddress::to_string() const {
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

ApiServer::ApiServer(ApiServerConfig config, OrchestratorHandle state)
    : config_(std::move(config)), state_(std::move(state)) {}

http::Router ApiServer::create_app() const {
  http::Router app = create_router(state_);
  // Each layer wraps the ones before it; the body limit is the server's.
  app.layer(timeout_layer(kRequestTimeout));
  if (config_.api_key) {
    app.layer([key = *config_.api_key](http::Request request, http::Handler next) {
      return auth_middleware(key, std::move(request), std::move(next));
    });
  }
  if (config_.enable_tracing) app.layer(tracing_layer());
  const auto allowed = allowed_origins(config_.cors_origins, config_.bind_address.port, config_.development_origin);
  app.layer(cors_layer(allowed));
  app.layer(origin_check_layer(allowed));
  app.layer(host_check_layer());
  return app;
}

error::Expected<ListeningApiServer, error::IoError> ApiServer::listen(runtime::Executor ex) && {
  auto bound = ApiListener::bind(std::move(ex), config_);
  if (!bound) return error::unexpected(std::move(bound).error());
  return std::move(*bound).attach(std::move(state_));
}

error::Expected<ApiListener, error::IoError> ApiListener::bind(runtime::Executor ex, ApiServerConfig config) {
  if (config.cors_origins) {
    const auto allowed = allowed_origins(config.cors_origins, config.bind_address.port);
    if (std::find(allowed.begin(), allowed.end(), "*") != allowed.end()) {
      return error::unexpected(error::IoError::from_errno(EINVAL, std::string(kWildcardOriginRefused)));
    }
  }
  http::ServerOptions options;
  options.body_limit = kBodyLimit;
  options.screen = same_user_screen(::geteuid());
  // The server takes this router's handler, which sees the routes that
  // attach() adds later.
  http::Router routes;
  auto bound = bind_loopback_pair(ex, config.bind_address, routes, options);
  if (!bound) return error::unexpected(std::move(bound).error());
  log::info(kApiServerTarget, fmt::runtime(kStarting), bound->ipv4.local_address());
  // The origins name the port bound, not the one asked for (port 0).
  config.bind_address.port = bound->ipv4.port();
  return ApiListener(std::move(config), std::move(bound->ipv4), std::move(bound->ipv6), std::move(routes));
}

ListeningApiServer ApiListener::attach(OrchestratorHandle state) && {
  routes_.fallback(ApiServer(std::move(config_), std::move(state)).create_app().handler());
  return ListeningApiServer(std::move(server_), std::move(ipv6_server_));
}

runtime::Task<error::Expected<void, error::IoError>> ApiServer::serve_with_shutdown(runtime::Task<void> shutdown) && {
  return bind_and_serve(std::move(*this), std::move(shutdown));
}

runtime::Task<error::Expected<void, error::IoError>> ListeningApiServer::serve(runtime::Task<void> shutdown) const {
  if (!ipv6_server_) return serve_then_log(server_.serve(std::move(shutdown)));
  runtime::CancelToken ipv6_stop;
  return serve_then_log(serve_pair(server_.serve(signal_both(std::move(shutdown), ipv6_stop)),
                                   ipv6_server_->serve(ipv6_stop.wait()), ipv6_stop));
}

void ListeningApiServer::shutdown() const {
  server_.shutdown();
  if (ipv6_server_) ipv6_server_->shutdown();
}

}  // namespace brindle::api
