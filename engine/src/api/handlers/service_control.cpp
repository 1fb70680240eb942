#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "api/extractors.hpp"
#include "api/handlers/handlers.hpp"
#include "orchestrator/orchestrator.hpp"

namespace brindle::api::handlers::service_control {

namespace {

using brindle::orchestrator::Orchestrator;
using reconciler::ServiceInstance;

constexpr std::string_view kServiceNotFound = "Service '{}' not found";
constexpr std::string_view kListFailed = "Failed to list services: ";
constexpr std::string_view kLookupFailed = "Failed to look up service '{}': {}";
constexpr std::string_view kCannotBe = "Service '{}' cannot be {}: {}";
constexpr std::string_view kFailedTo = "Failed to {} service '{}': {}";
constexpr std::string_view kNotRunning = "Service '{}' is not running";
constexpr std::string_view kHealthFailed = "Health check failed for service '{}': {}";
constexpr std::string_view kLogsFailed = "Failed to get logs for service '{}': {}";
constexpr std::uint64_t kDefaultLogLines = 100;

Response not_found(std::string_view name) {
  return error_response(404, fmt::format(fmt::runtime(kServiceNotFound), name));
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// A service name is one plain path component: the engine joins it to its
// data and cache directories.
bool plain_component(std::string_view name) { return brindle::manifest::is_usable_service_name(name); }

std::string name_of(const Request& request) { return std::string(request.param("name").value_or("")); }

// The service, or the answer that ends the request (404, or a failed lookup).
runtime::Task<std::variant<ServiceInstance, Response>> lookup(OrchestratorHandle o, std::string name) {
  if (!plain_component(name)) co_return not_found(name);
  auto found = co_await o->get_service(name);
  if (!found) co_return error_response(500, fmt::format(fmt::runtime(kLookupFailed), name, found.error().to_string()));
  if (!*found) co_return not_found(name);
  co_return std::move(**found);
}

// A restart's answer: what it did, so that each of concurrent restarts
// knows whether it restarted the service or joined the restart under way.
struct RestartAnswer {
  std::string_view outcome;
  std::string message;
};

void write_json(utils::JsonWriter& w, const RestartAnswer& a) {
  w.begin_object().field("outcome", a.outcome).field("message", a.message).end_object();
}

// A start or a stop has nothing to say but success; a restart says which.
runtime::Task<Result<std::optional<RestartAnswer>>> plain(runtime::Task<Result<void>> done) {
  auto result = co_await std::move(done);
  if (!result) co_return unexpected(std::move(result).error());
  co_return std::optional<RestartAnswer>();
}

runtime::Task<Result<std::optional<RestartAnswer>>> run_start(OrchestratorHandle o, std::string name) {
  return plain(o->start_service(std::move(name)));
}

runtime::Task<Result<std::optional<RestartAnswer>>> run_stop(OrchestratorHandle o, std::string name) {
  return plain(o->stop_service(std::move(name)));
}

runtime::Task<Result<std::optional<RestartAnswer>>> run_restart(OrchestratorHandle o, std::string name) {
  auto done = co_await o->restart_service_done(name);
  if (!done) co_return unexpected(std::move(done).error());
  if (*done == Orchestrator::RestartDone::Joined) {
    co_return RestartAnswer{kRestartJoined, fmt::format(fmt::runtime(kRestartJoinedText), name)};
  }
  co_return RestartAnswer{kRestartRestarted, fmt::format(fmt::runtime(kRestartRestartedText), name)};
}

struct Operation {
  std::string_view verb;
  std::string_view participle;
  runtime::Task<Result<std::optional<RestartAnswer>>> (*run)(OrchestratorHandle, std::string);
};

constexpr Operation kStart{"start", "started", &run_start};
constexpr Operation kStop{"stop", "stopped", &run_stop};
constexpr Operation kRestart{"restart", "restarted", &run_restart};

}  // namespace

runtime::Task<Response> execute_service_operation(OrchestratorHandle o, std::string name, Operation op) {
  auto found = co_await lookup(o, name);
  if (auto* answer = std::get_if<Response>(&found)) co_return std::move(*answer);
  auto done = co_await op.run(o, name);
  if (done && *done) co_return json_response(**done);
  if (done) co_return Response::empty(204);
  const std::string text = done.error().to_string();
  if (contains(text, brindle::orchestrator::kEngineStopped) || contains(text, "already") || contains(text, "state") ||
      contains(text, "transition")) {
    co_return error_response(409, fmt::format(fmt::runtime(kCannotBe), name, op.participle, text));
  }
  if (contains(text, "No manifest") || contains(text, "not found") || contains(text, "not configured")) {
    co_return error_response(422, fmt::format(fmt::runtime(kCannotBe), name, op.participle, text));
  }
  co_return error_response(422, fmt::format(fmt::runtime(kFailedTo), op.verb, name, text));
}

runtime::Task<Response> list_services(OrchestratorHandle o, Request request) {
  auto query = pagination_query(request);
  if (!query) co_return std::move(query).error();
  auto listed = co_await o->list_services();
  if (!listed) co_return error_response(500, std::string(kListFailed) + listed.error().to_string());
  std::vector<ServiceInstance> all = std::move(listed).value();
  PaginatedResponse<ServiceInstance> page;
  page.total = all.size();
  const std::uint64_t offset = query->offset.value_or(0);
  const std::uint64_t limit = query->limit.value_or(page.total);
  if (offset < page.total) {
    const std::uint64_t count = std::min<std::uint64_t>(limit, page.total - offset);
    auto first = all.begin() + static_cast<std::ptrdiff_t>(offset);
    page.data.assign(std::make_move_iterator(first), std::make_move_iterator(first + static_cast<std::ptrdiff_t>(count)));
  }
  co_return json_response(page);
}

runtime::Task<Response> get_service(OrchestratorHandle o, Request request) {
  auto found = co_await lookup(o, name_of(request));
  if (auto* answer = std::get_if<Response>(&found)) co_return std::move(*answer);
  co_return json_response(std::get<ServiceInstance>(found));
}

runtime::Task<Response> start_service(OrchestratorHandle o, Request request) {
  return execute_service_operation(std::move(o), name_of(request), kStart);
}

runtime::Task<Response> stop_service(OrchestratorHandle o, Request request) {
  return execute_service_operation(std::move(o), name_of(request), kStop);
}

runtime::Task<Response> restart_service(OrchestratorHandle o, Request request) {
  return execute_service_operation(std::move(o), name_of(request), kRestart);
}

runtime::Task<Response> check_service_health(OrchestratorHandle o, Request request) {
  const std::string name = name_of(request);
  auto found = co_await lookup(o, name);
  if (auto* answer = std::get_if<Response>(&found)) co_return std::move(*answer);
  auto health = co_await o->check_health_service(name);
  if (health) co_return json_text_response(200, reconciler::to_json(*health));
  const std::string text = health.error().to_string();
  if (contains(text, "not running")) co_return error_response(422, fmt::format(fmt::runtime(kNotRunning), name));
  co_return error_response(422, fmt::format(fmt::runtime(kHealthFailed), name, text));
}

runtime::Task<Response> list_service_logs(OrchestratorHandle o, Request request) {
  const std::string name = name_of(request);
  auto query = logs_query(request);
  if (!query) co_return std::move(query).error();
  if (!plain_component(name)) co_return not_found(name);
  auto entries = co_await o->list_service_logs(name, static_cast<std::size_t>(query->lines.value_or(kDefaultLogLines)));
  if (!entries) {
    const std::string text = entries.error().to_string();
    const unsigned status = contains(text, "not found") || contains(text, "No manifest") ? 404 : 500;
    co_return error_response(status, fmt::format(fmt::runtime(kLogsFailed), name, text));
  }
  PaginatedResponse<reconciler::LogEntry> page{std::move(entries).value(), 0};
  page.total = page.data.size();
  co_return json_response(page);
}

}  // namespace brindle::api::handlers::service_control
