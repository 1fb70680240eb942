// The start of a static service: its server and its registry entry.
#include <utility>

#include "reconciler/controller/controller.hpp"
#include "reconciler/static_site/server.hpp"
#include "utils/log/log.hpp"
#include "utils/text/time.hpp"

namespace brindle::reconciler {

runtime::Task<Result<StaticInfo>> ServiceController::start_static(manifest::Service service) const {
  const auto* config = service.config.static_site();
  if (!config) co_return unexpected(BrindleError::service(service.name, "Not a static service"));

  auto dir = co_await download_and_extract(service);
  if (!dir) co_return unexpected(std::move(dir).error());

  log::info(kControllerTarget, "Starting static HTTP server for '{}' on port {} at path '{}'", service.name,
            config->port, config->root_path);
  auto spawned =
      co_await spawn_static_server(config->port, *dir, config->root_path, config->spa_mode, config->runtime_config);
  if (!spawned) co_return unexpected(std::move(spawned).error());

  {
    auto servers = co_await static_servers_->write();
    // Replacing an entry drops the old sender unsent, which shuts that
    // server down as a sent signal would; its task is not waited for.
    servers->insert_or_assign(service.name, std::move(spawned).value());
  }
  log::info(kControllerTarget, "Static service '{}' started successfully on port {}", service.name, config->port);

  StaticInfo info;
  info.port = config->port;
  info.extracted_path = *dir;
  info.root_path = config->root_path;
  info.mounted_at = utils::now_utc();
  co_return info;
}

}  // namespace brindle::reconciler
