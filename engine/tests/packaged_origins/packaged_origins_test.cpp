// The API's default origins in a program linked as the packaged ones are
// (BRINDLE_PACKAGED): the same as every other build's, without the user
// interface's development server.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/layers.hpp"
#include "api/server.hpp"
#include "runtime/runtime.hpp"

namespace brindle::api {
namespace {

TEST(PackagedOrigins, DevelopmentServerIsRefusedAndTheOtherDefaultsPass) {
  // A path that matches no route: the layers answer alone, no engine needed.
  const auto app = ApiServer(ApiServerConfig::defaults(), nullptr).create_app();
  runtime::Runtime rt{runtime::RuntimeOptions{1, 1}};
  struct Case {
    std::string origin;
    unsigned status;
    std::optional<std::string> allow_origin;
    std::string body;
  };
  const Case cases[] = {
      {std::string(kWebViewOrigin), 404, std::string(kWebViewOrigin), ""},
      {std::string(kDevelopmentOrigin), 403, std::nullopt, R"({"error":"Origin not allowed"})"},
      {"http://localhost:7333", 404, "http://localhost:7333", ""},
      {"http://127.0.0.1:7333", 404, "http://127.0.0.1:7333", ""},
  };
  for (const auto& c : cases) {
    auto request = Request::from_target("GET", "/nothing");
    request.headers.add("Origin", c.origin);
    auto answered = rt.block_on(app.handle(std::move(request)));
    ASSERT_TRUE(answered) << answered.error().to_string();
    EXPECT_EQ(answered->status, c.status) << c.origin;
    EXPECT_EQ(answered->body, c.body) << c.origin;
    const auto allow = answered->headers.get("access-control-allow-origin");
    EXPECT_EQ(allow ? std::optional<std::string>(std::string(*allow)) : std::nullopt, c.allow_origin) << c.origin;
  }
}

}  // namespace
}  // namespace brindle::api
