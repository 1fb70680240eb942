#include "api/extractors.hpp"
#include "api/handlers/handlers.hpp"
#include "orchestrator/orchestrator.hpp"
#include "reconciler/reconciler.hpp"
#include "utils/os/memory.hpp"

namespace brindle::api::handlers::manifest {

namespace {

constexpr std::string_view kNoManifest = "No manifest available";
constexpr std::string_view kGetFailed = "Failed to get manifest: ";
constexpr std::string_view kListFailed = "Failed to list manifests: ";
constexpr std::string_view kSetFailed = "Failed to set manifest: ";
constexpr std::string_view kPathTraversal = "Path traversal is not allowed";
constexpr std::string_view kAbsoluteOnly = "Only absolute paths are allowed";
constexpr std::string_view kFromFileFailed = "Failed to set manifest from file: ";
constexpr std::string_view kHttpOnly = "Only HTTP/HTTPS URLs are allowed";
constexpr std::string_view kFromUrlFailed = "Failed to set manifest from URL: ";
constexpr std::string_view kRefreshFailed = "Failed to refresh manifest: ";

using brindle::manifest::Manifest;

Response manifest_answer(unsigned status, const Manifest& m) { return json_response(m, status); }

// A manifest that could not be stored would be lost with the next start:
// while the data directory takes no write (a full disk) none is taken, and
// the engine goes on with the one it has. Asked again after a failed apply:
// the history's write may be the first to find the disk full.
runtime::Task<std::optional<Response>> refuse_while_unwritable(OrchestratorHandle o) {
  auto unwritable = co_await o->reconciler()->unwritable();
  if (!unwritable) co_return std::nullopt;
  co_return error_response(503, std::move(*unwritable));
}

}  // namespace

runtime::Task<Response> get_manifest(OrchestratorHandle o, Request) {
  auto latest = co_await o->get_manifest();
  if (!latest) co_return error_response(500, std::string(kGetFailed) + latest.error().to_string());
  if (!*latest) co_return error_response(404, std::string(kNoManifest));
  Response answer = manifest_answer(200, **latest);
  // The decoded manifest goes before its memory is given back.
  latest->reset();
  utils::os::release_free_memory();
  co_return answer;
}

runtime::Task<Response> list_manifests(OrchestratorHandle o, Request) {
  auto history = co_await o->list_manifests();
  if (!history) co_return error_response(500, std::string(kListFailed) + history.error().to_string());
  PaginatedResponse<Manifest> page{std::move(history).value(), 0};
  page.total = page.data.size();
  Response answer = json_response(page);
  page.data.clear();
  utils::os::release_free_memory();
  co_return answer;
}

runtime::Task<Response> set_manifest(OrchestratorHandle o, Request request) {
  if (auto refused = co_await refuse_while_unwritable(o)) co_return std::move(*refused);
  auto body = json_bad_request_manifest(request);
  if (!body) co_return std::move(body).error();
  Manifest manifest = std::move(body).value();
  // Only the file and URL routes record where a manifest came from: a body
  // must not point the refresh at a path or address of its choosing.
  manifest.source.reset();
  // An unreadable history counts the version as new.
  auto stored = co_await o->has_manifest(manifest.version);
  const bool known = stored && *stored;
  auto applied = co_await o->set_manifest(std::move(manifest));
  if (!applied) {
    if (auto refused = co_await refuse_while_unwritable(o)) co_return std::move(*refused);
  }
  if (!applied) co_return error_response(400, std::string(kSetFailed) + applied.error().to_string());
  co_return manifest_answer(known ? 200 : 201, *applied);
}

runtime::Task<Response> set_manifest_from_file(OrchestratorHandle o, Request request) {
  if (auto refused = co_await refuse_while_unwritable(o)) co_return std::move(*refused);
  auto body = json_bad_request_file(request);
  if (!body) co_return std::move(body).error();
  std::string path = std::move(body->path);
  if (path.find("..") != std::string::npos) co_return error_response(400, std::string(kPathTraversal));
  if (!path.starts_with('/')) co_return error_response(400, std::string(kAbsoluteOnly));
  auto applied = co_await o->set_manifest_from_file(std::move(path));
  if (!applied) {
    if (auto refused = co_await refuse_while_unwritable(o)) co_return std::move(*refused);
  }
  if (!applied) co_return error_response(400, std::string(kFromFileFailed) + applied.error().to_string());
  co_return manifest_answer(200, *applied);
}

runtime::Task<Response> set_manifest_from_url(OrchestratorHandle o, Request request) {
  if (auto refused = co_await refuse_while_unwritable(o)) co_return std::move(*refused);
  auto body = json_bad_request_url(request);
  if (!body) co_return std::move(body).error();
  std::string url = std::move(body->url);
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    co_return error_response(400, std::string(kHttpOnly));
  }
  auto applied = co_await o->set_manifest_from_url(std::move(url));
  if (!applied) {
    if (auto refused = co_await refuse_while_unwritable(o)) co_return std::move(*refused);
  }
  if (!applied) co_return error_response(400, std::string(kFromUrlFailed) + applied.error().to_string());
  co_return manifest_answer(200, *applied);
}

runtime::Task<Response> refresh_manifest(OrchestratorHandle o, Request) {
  if (auto refused = co_await refuse_while_unwritable(o)) co_return std::move(*refused);
  auto applied = co_await o->refresh_manifest();
  if (!applied) {
    if (auto refused = co_await refuse_while_unwritable(o)) co_return std::move(*refused);
  }
  if (!applied) co_return error_response(500, std::string(kRefreshFailed) + applied.error().to_string());
  co_return manifest_answer(200, *applied);
}

}  // namespace brindle::api::handlers::manifest
