/*
 * Serves the API document as JSON and its reference page as HTML; the JSON is obtained inside each
 * request, while the page is rendered when its handler is created and then shared.
 */
#include "api/openapi/doc_routes.hpp"

#include <memory>

#include "api/openapi/api_doc.hpp"
#include "api/openapi/page.hpp"

namespace brindle::api::openapi {
namespace {

namespace http = utils::http_server;

constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

runtime::Task<http::Response> serve_document(http::Request) {
  co_return http::Response::text(200, ApiDoc::openapi_json(), std::string(kJsonType));
}

// The pointer is taken by value, so the coroutine's frame keeps the page alive even if the handler
// is destroyed first.
runtime::Task<http::Response> serve_page(std::shared_ptr<const std::string> page, http::Request) {
  co_return http::Response::text(200, *page, std::string(kHtmlType));
}

}  // namespace

http::Handler openapi_document_handler() { return serve_document; }

http::Handler reference_page_handler() {
  auto page = std::make_shared<const std::string>(render_reference_page(ApiDoc::openapi_json()));
  return [page](http::Request&& request) { return serve_page(page, std::move(request)); };
}

}  // namespace brindle::api::openapi
