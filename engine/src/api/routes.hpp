#pragma once
// The route table of the HTTP API, with the shared Orchestrator handed to
// every handler.
#include "api/handlers/handlers.hpp"
#include "utils/http_server/router.hpp"

namespace brindle::api {

utils::http_server::Router create_router(OrchestratorHandle orchestrator);

}  // namespace brindle::api
