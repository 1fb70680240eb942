#pragma once
// The HTTP server of one static site: its router (files under the mount
// path, `/config.json`, compression, a year-long Cache-Control) and the task
// that serves it on 0.0.0.0 at the service's port until its shutdown signal.
// The controller reaches the folder only through this header; the tree and
// file services below it are the server's own.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "error/error.hpp"
#include "manifest/service.hpp"
#include "reconciler/static_site/cache.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "utils/http_server/router.hpp"

namespace brindle::reconciler {

inline constexpr std::string_view kStaticServerTarget = "brindle::reconciler::static_server";
inline constexpr std::string_view kStaticCacheControl = "public, max-age=31536000, immutable";
inline constexpr std::string_view kServeDirMissing = "Static serve directory does not exist";

// The URL prefix of a site: "", "." and "./" give "/", a text starting with
// "/" stays, anything else gets "/" in front.
std::string mount_path(std::string_view root_path);

// The whole router of one site (no socket), as the server task serves it,
// with its own cache of the tree (see cache.hpp), which goes with it.
utils::http_server::Router static_site_router(std::filesystem::path serve_dir, const std::string& root_path,
                                              bool spa_mode, manifest::StringMap runtime_config,
                                              SiteCacheLimits cache_limits = {});

// Checks the directory, builds the router and spawns the server task; waits
// for nothing (the socket is bound by the task). Sending on (or dropping)
// the sender shuts the server down; the handle's join tells when it ended.
runtime::Task<Result<std::pair<runtime::TaskHandle<void>, runtime::OneShotSender<std::monostate>>>>
spawn_static_server(std::uint16_t port, std::filesystem::path serve_dir, std::string root_path, bool spa_mode,
                    manifest::StringMap runtime_config);

}  // namespace brindle::reconciler
