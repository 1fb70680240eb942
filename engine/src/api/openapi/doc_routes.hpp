#pragma once
// The handlers of the two documentation routes of the API's route table.
#include "utils/http_server/router.hpp"

namespace brindle::api::openapi {

inline constexpr std::string_view kDocsPath = "/api/docs";
inline constexpr std::string_view kOpenApiPath = "/api/openapi.json";

// GET /api/openapi.json: the document, built anew for every request.
utils::http_server::Handler openapi_document_handler();
// GET /api/docs: the reference page, rendered now, once; every request gets
// a copy of the same bytes.
utils::http_server::Handler reference_page_handler();

}  // namespace brindle::api::openapi
