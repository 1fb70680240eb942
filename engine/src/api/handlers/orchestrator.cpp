#include <fmt/format.h>

#include "api/handlers/handlers.hpp"
#include "orchestrator/orchestrator.hpp"

namespace brindle::api::handlers::orchestrator {

namespace {

using Orchestrator = brindle::orchestrator::Orchestrator;
using Operation = runtime::Task<Result<void>> (Orchestrator::*)() const;

constexpr std::string_view kStatusFailed = "Failed to get orchestrator status: ";

struct Control {
  std::string_view prefix;
  // A reset refuses while the engine or a service runs: that refusal is a
  // conflict.
  bool may_conflict = false;
};

constexpr Control kStart{"Failed to start orchestrator: "};
constexpr Control kStop{"Failed to stop orchestrator: "};
constexpr Control kRestart{"Failed to restart orchestrator: "};
constexpr Control kResetDatabase{"Failed to reset database: ", true};
constexpr Control kResetData{"Failed to reset data: ", true};
constexpr Control kResetCache{"Failed to reset cache: ", true};

runtime::Task<Response> control(OrchestratorHandle o, Control c, Operation operation) {
  auto done = co_await ((*o).*operation)();
  if (done) co_return Response::empty(204);
  const std::string text = done.error().to_string();
  const bool conflict = c.may_conflict && text.find(brindle::orchestrator::kResetRefused) != std::string::npos;
  co_return error_response(conflict ? 409 : 500, std::string(c.prefix) + text);
}

}  // namespace

runtime::Task<Response> get_orchestrator_status(OrchestratorHandle o, Request) {
  auto status = co_await o->get_status();
  if (!status) co_return error_response(500, std::string(kStatusFailed) + status.error().to_string());
  co_return json_text_response(200, brindle::orchestrator::to_json(*status));
}

runtime::Task<Response> start_orchestrator(OrchestratorHandle o, Request) {
  return control(std::move(o), kStart, &Orchestrator::start);
}
runtime::Task<Response> stop_orchestrator(OrchestratorHandle o, Request) {
  return control(std::move(o), kStop, &Orchestrator::stop);
}
runtime::Task<Response> restart_orchestrator(OrchestratorHandle o, Request) {
  return control(std::move(o), kRestart, &Orchestrator::restart);
}
runtime::Task<Response> reset_database(OrchestratorHandle o, Request) {
  return control(std::move(o), kResetDatabase, &Orchestrator::reset_database);
}
runtime::Task<Response> reset_cache(OrchestratorHandle o, Request) {
  return control(std::move(o), kResetCache, &Orchestrator::reset_cache);
}
runtime::Task<Response> reset_data(OrchestratorHandle o, Request) {
  return control(std::move(o), kResetData, &Orchestrator::reset_data);
}

}  // namespace brindle::api::handlers::orchestrator
