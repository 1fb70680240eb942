#include "reconciler/static_site/server.hpp"

#include <sys/stat.h>

#include <memory>

#include "reconciler/static_site/files.hpp"
#include "runtime/runtime.hpp"
#include "utils/http_server/compression.hpp"
#include "utils/http_server/server.hpp"
#include "utils/formats/json_writer.hpp"
#include "utils/log/log.hpp"

namespace brindle::reconciler {
namespace {

namespace fs = std::filesystem;
namespace http = utils::http_server;

using RuntimeConfig = std::shared_ptr<const manifest::StringMap>;

runtime::Task<http::Response> config_json(RuntimeConfig config, http::Request) {
  const manifest::StringMap copy = *config;
  utils::JsonWriter w;
  w.begin_object();
  for (const auto& [key, value] : copy) w.field(key, value);
  w.end_object();
  co_return http::Response::text(200, w.text(), "application/json");
}

runtime::Task<http::Response> add_cache_control(http::Request request, http::Handler next) {
  http::Response response = co_await next(std::move(request));
  if (!response.headers.contains("cache-control")) {
    response.headers.set("cache-control", std::string(kStaticCacheControl));
  }
  co_return response;
}

runtime::Task<void> shutdown_signal(std::string address, runtime::OneShotReceiver<std::monostate> receiver) {
  // A sent value and a dropped sender end the wait alike.
  co_await receiver.recv();
  log::debug(kStaticServerTarget, "Static server on {} received shutdown signal", address);
}

runtime::Task<void> run_static_server(std::string address, std::uint16_t port, http::Router router,
                                      runtime::OneShotReceiver<std::monostate> receiver) {
  auto ex = co_await runtime::asio::this_coro::executor;
  auto server = http::Server::bind(ex, "0.0.0.0", port, std::move(router));
  if (!server) {
    log::warn(kStaticServerTarget, "Failed to bind static server to {}: {}", address, server.error().to_string());
    co_return;
  }
  log::info(kStaticServerTarget, "Static server listening on http://{}", address);
  auto served = co_await server->serve(shutdown_signal(address, std::move(receiver)));
  if (!served) log::warn(kStaticServerTarget, "Static server error on {}: {}", address, served.error().to_string());
  log::info(kStaticServerTarget, "Static server on {} shut down", address);
}

}  // namespace

std::string mount_path(std::string_view root_path) {
  if (root_path.empty() || root_path == "." || root_path == "./") return "/";
  if (root_path.front() == '/') return std::string(root_path);
  std::string mount;
  mount.reserve(root_path.size() + 1);
  mount += '/';
  mount += root_path;
  return mount;
}

http::Router static_site_router(fs::path serve_dir, const std::string& root_path, bool spa_mode,
                                manifest::StringMap runtime_config, SiteCacheLimits cache_limits) {
  http::Router router;
  if (!runtime_config.empty()) {
    auto config = std::make_shared<const manifest::StringMap>(std::move(runtime_config));
    router.route("GET", "/config.json", [config](http::Request&& request) { return config_json(config, std::move(request)); });
  }
  fs::path root_index = serve_dir / "index.html";
  http::Handler files = spa_mode ? serve_spa_file(std::move(serve_dir), std::move(root_index), cache_limits)
                                 : serve_directory(std::move(serve_dir), cache_limits);
  // nest("/") is the fallback.
  router.nest(mount_path(root_path), std::move(files));
  router.layer(add_cache_control);
  router.layer(http::compression_layer());
  return router;
}

runtime::Task<Result<std::pair<runtime::TaskHandle<void>, runtime::OneShotSender<std::monostate>>>>
spawn_static_server(std::uint16_t port, fs::path serve_dir, std::string root_path, bool spa_mode,
                    manifest::StringMap runtime_config) {
  struct stat st{};
  if (::stat(serve_dir.c_str(), &st) != 0) {
    co_return unexpected(BrindleError::file_system(serve_dir, std::string(kServeDirMissing)));
  }
  auto [sender, receiver] = runtime::oneshot<std::monostate>();
  http::Router router = static_site_router(serve_dir, root_path, spa_mode, std::move(runtime_config));
  const std::string address = fmt::format("0.0.0.0:{}", port);
  log::debug(kStaticServerTarget, "Starting static server on {} serving from {}", address, serve_dir.string());
  auto ex = co_await runtime::asio::this_coro::executor;
  auto handle = runtime::spawn(ex, run_static_server(address, port, std::move(router), std::move(receiver)));
  co_return std::pair{std::move(handle), std::move(sender)};
}

}  // namespace brindle::reconciler
