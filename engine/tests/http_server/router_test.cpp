// The router on its own (no sockets): which handler answers, which path it
// sees, and the order of middleware.
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "utils/http_server/message.hpp"
#include "utils/http_server/router.hpp"

namespace brindle::utils::http_server {
namespace {

// Each handler here answers with its own tag plus the path, parameter or headers it received, so
// one response body shows both who was chosen and what reached it. Requests are built from a bare
// target and run to completion through the fixture, which returns the finished response for
// checking. The two table tests fill one router and then try many targets on it, while the layer
// test keeps adding to its router between requests. Header storage is tested directly, without a
// router.
runtime::Task<Response> say(std::string who, Request request) {
  co_return Response::text(200, who + ":" + request.path, "text/plain");
}

Handler named(std::string who) {
  // The lambda is a plain function that starts the coroutine. The tag and request go in by value
  // and so live in the coroutine frame, whereas a lambda that was itself a coroutine would read
  // its captures from a closure that may be gone on resumption.
  return [who](Request r) { return say(who, std::move(r)); };
}

struct RouterFixture : ::testing::Test {
  Response ask(const Router& router, std::string method, std::string target) {
    auto joined = rt.block_on(router.handle(Request::from_target(std::move(method), std::move(target))));
    // ASSERT_TRUE can't be used here, because it returns without a value and this function must
    // return a Response.
    EXPECT_TRUE(joined) << joined.error().to_string();
    return std::move(joined).value();
  }
  runtime::Runtime rt{runtime::RuntimeOptions{1, 1}};
};

TEST_F(RouterFixture, RoutesNestsAndFallback) {
  Router router;
  // A nested handler sees the path with its prefix removed, and an empty rest becomes "/".
  // Prefixes match whole segments only: "/app/administrator" belongs to "/app" and arrives as
  // "/administrator", while "/application" falls through.
  router.route("GET", "/config.json", named("config"))
      .nest("/app", named("app"))
      .nest("/app/admin/", named("admin"))
      .fallback(named("fallback"));
  struct Case {
    std::string method, target;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/config.json", 200, "config:/config.json"},
      {"HEAD", "/config.json", 200, "config:/config.json"},
      {"POST", "/config.json", 405, ""},
      {"GET", "/config.json?x=1", 200, "config:/config.json"},
      {"GET", "/app", 200, "app:/"},
      {"GET", "/app/", 200, "app:/"},
      {"GET", "/app/x/y?q=1", 200, "app:/x/y"},
      {"DELETE", "/app/x", 200, "app:/x"},  // a nested service sees every method
      {"GET", "/application", 200, "fallback:/application"},
      {"GET", "/app/admin", 200, "admin:/"},  // the longer prefix wins
      {"GET", "/app/admin/z", 200, "admin:/z"},
      {"GET", "/app/administrator", 200, "app:/administrator"},
      {"GET", "/", 200, "fallback:/"},
      {"GET", "/app%2Fx", 200, "fallback:/app%2Fx"},  // matched as sent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Response r = ask(router, c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // Registering GET also admits HEAD, and a known path with a wrong method yields 405 even though
  // a fallback exists.
  EXPECT_EQ(ask(router, "PUT", "/config.json").headers.get("allow"), "GET,HEAD");
}

runtime::Task<Response> say_param(std::string who, Request request) {
  // The "-" marks a match on a literal route, which binds no parameter.
  co_return Response::text(200, who + ":" + std::string(request.param("name").value_or("-")), "text/plain");
}

Handler named_param(std::string who) {
  return [who](Request r) { return say_param(who, std::move(r)); };
}

TEST_F(RouterFixture, PathParametersMatchOneSegmentAndLiteralsWin) {
  Router router;
  // The parameter route is registered before the literal one, so the literal's win can't come from
  // order.
  router.route("GET", "/services", named_param("list"))
      .route("GET", "/services/:name", named_param("one"))
      .route("POST", "/services/:name/start", named_param("start"))
      .route("GET", "/services/overrides", named_param("overrides"))
      .route("POST", "/services/overrides", named_param("set"))
      .route("DELETE", "/services/overrides", named_param("clear"));
  struct Case {
    std::string method, target;
    unsigned status;
    std::string body;
  };
  // Values are decoded after the path is split, so "a%2Fb" stays one segment and arrives as "a/b".
  // An empty segment binds nothing, hence 404 for "/services/".
  const Case cases[] = {
      {"GET", "/services/web", 200, "one:web"},
      {"GET", "/services/overrides", 200, "overrides:-"},
      {"DELETE", "/services/overrides", 200, "clear:-"},
      {"POST", "/services/overrides/start", 200, "start:overrides"},
      {"GET", "/services/a%20b", 200, "one:a b"},
      {"GET", "/services/a%2Fb", 200, "one:a/b"},
      {"GET", "/services/100%", 200, "one:100%"},  // a stray "%" stays
      {"GET", "/services/caf%C3%A9", 200, "one:caf\xc3\xa9"},
      {"GET", "/services/%FF", 400, "Invalid URL: Invalid UTF-8 in `name`"},
      {"GET", "/services/", 404, ""},
      {"GET", "/services/web/", 404, ""},
      {"GET", "/services/web/start", 405, ""},
      {"GET", "/services/web/extra/more", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Response r = ask(router, c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(ask(router, "PUT", "/services/overrides").headers.get("allow"), "GET,HEAD,POST,DELETE");
  EXPECT_EQ(ask(router, "PUT", "/services/web").headers.get("allow"), "GET,HEAD");
  EXPECT_EQ(ask(router, "GET", "/services/web/start").headers.get("allow"), "POST");
}

TEST_F(RouterFixture, WithoutFallbackUnmatchedPathsGetAnEmpty404) {
  Router router;
  router.nest("/docs", named("docs"));
  const Response r = ask(router, "GET", "/other");
  EXPECT_EQ(r.status, 404u);
  EXPECT_TRUE(r.body.empty());
  EXPECT_TRUE(r.headers.empty());
  // A nest at "/" is the fallback.
  router.nest("/", named("root"));
  // Routes added after a request has been answered still count: this same path gave 404 above.
  EXPECT_EQ(ask(router, "GET", "/other").body, "root:/other");
}

runtime::Task<Response> tag_layer(std::string tag, Request request, Handler next) {
  request.headers.add("x-in", tag);
  Response r = co_await next(std::move(request));
  r.headers.add("x-out", tag);
  co_return r;
}

runtime::Task<Response> echo_in(Request request) {
  // Joining every value works because these requests carry no headers besides the layers' tags.
  std::string seen;
  for (const auto& [n, v] : request.headers.fields()) seen += v;
  co_return Response::text(200, seen, "text/plain");
}

runtime::Task<Response> refuse(Request, Handler) { co_return Response::empty(401); }

TEST_F(RouterFixture, LaterLayersWrapEarlierOnesAndMayAnswerAlone) {
  Router router;
  router.fallback(echo_in);
  // The layer added last runs first on the request, giving "outerinner", and last on the response,
  // so "inner" is appended before "outer".
  router.layer([](Request r, Handler n) { return tag_layer("inner", std::move(r), std::move(n)); });
  router.layer([](Request r, Handler n) { return tag_layer("outer", std::move(r), std::move(n)); });
  const Response r = ask(router, "GET", "/");
  EXPECT_EQ(r.body, "outerinner");
  ASSERT_EQ(r.headers.fields().size(), 3u);  // content-type, then the two layers
  EXPECT_EQ(r.headers.fields()[1].second, "inner");
  EXPECT_EQ(r.headers.fields()[2].second, "outer");

  // Now outermost, this layer answers without calling the next handler.
  router.layer(refuse);
  EXPECT_EQ(ask(router, "GET", "/").status, 401u);
}

TEST(Headers, NamesIgnoreCaseAndSetReplacesEveryCopy) {
  Headers h;
  h.add("Vary", "a");
  h.add("vary", "b");
  // With two copies stored, the first one added is returned.
  EXPECT_EQ(h.get("VARY"), "a");
  h.set("VaRy", "c");
  ASSERT_EQ(h.fields().size(), 1u);
  EXPECT_EQ(h.get("vary"), "c");
  h.remove("vary");
  EXPECT_FALSE(h.contains("vary"));
}

}  // namespace
}  // namespace brindle::utils::http_server
