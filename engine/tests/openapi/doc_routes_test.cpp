// The documentation routes behind a router (no sockets): what GET answers.
#include <gtest/gtest.h>

#include "api/openapi/api_doc.hpp"
#include "api/openapi/doc_routes.hpp"
#include "runtime/runtime.hpp"

namespace brindle::api::openapi {
namespace {

namespace http = utils::http_server;

// Each test gets its own runtime and router, with both routes registered before the first request.
struct DocRoutes : ::testing::Test {
  DocRoutes() {
    router.route("GET", std::string(kOpenApiPath), openapi_document_handler());
    router.route("GET", std::string(kDocsPath), reference_page_handler());
  }
  // Blocks until the router's answer is ready. A failed run is recorded and yields a default
  // response, so the caller's checks go on without reading a missing value.
  http::Response get(std::string_view path) {
    auto joined = rt.block_on(router.handle(http::Request::from_target("GET", std::string(path))));
    EXPECT_TRUE(joined) << joined.error().to_string();
    return joined ? std::move(joined).value() : http::Response{};
  }
  runtime::Runtime rt{runtime::RuntimeOptions{1, 1}};
  http::Router router;
};

TEST_F(DocRoutes, DocumentAndPageAnswerWithTheirContentTypes) {
  struct Case {
    std::string_view path;
    std::string_view content_type;
  };
  const Case cases[] = {{kOpenApiPath, "application/json"}, {kDocsPath, "text/html; charset=utf-8"}};
  for (const auto& c : cases) {
    // Asked twice to show that answering a request does not change the next answer.
    auto first = get(c.path);
    auto second = get(c.path);
    EXPECT_EQ(first.status, 200u) << c.path;
    EXPECT_EQ(first.headers.get("content-type").value_or(""), c.content_type) << c.path;
    EXPECT_EQ(first.body, second.body) << c.path << " answers the same bytes every time";
  }
  EXPECT_EQ(get(kOpenApiPath).body, ApiDoc::openapi_json());
  // The page holds the document byte for byte. This works only while the document has no text that
  // the page must escape, such as a closing script tag.
  EXPECT_NE(get(kDocsPath).body.find(get(kOpenApiPath).body), std::string::npos);
}

}  // namespace
}  // namespace brindle::api::openapi
