#include "api/server.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "api/auth.hpp"
#include "api/layers.hpp"
#include "api/peer_user.hpp"
#include "api/routes.hpp"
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
  const auto allowed = allowed_origins(config_.cors_origins);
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
    const auto allowed = allowed_origins(config.cors_origins);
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
  auto bound = http::Server::bind(std::move(ex), config.bind_address.ip, config.bind_address.port, routes, options);
  if (!bound) return error::unexpected(std::move(bound).error());
  log::info(kApiServerTarget, fmt::runtime(kStarting), bound->local_address());
  return ApiListener(std::move(config), std::move(bound).value(), std::move(routes));
}

ListeningApiServer ApiListener::attach(OrchestratorHandle state) && {
  routes_.fallback(ApiServer(std::move(config_), std::move(state)).create_app().handler());
  return ListeningApiServer(std::move(server_));
}

runtime::Task<error::Expected<void, error::IoError>> ApiServer::serve_with_shutdown(runtime::Task<void> shutdown) && {
  return bind_and_serve(std::move(*this), std::move(shutdown));
}

runtime::Task<error::Expected<void, error::IoError>> ListeningApiServer::serve(runtime::Task<void> shutdown) const {
  return serve_then_log(server_.serve(std::move(shutdown)));
}

}  // namespace brindle::api
