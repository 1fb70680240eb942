// The request layers of the API on their own, through the application's
// router without sockets: paths that match no route never reach the engine,
// so the layers are seen alone.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "api/layers.hpp"
#include "api/routes.hpp"
#include "api/server.hpp"
#include "archive/archive_fixture.hpp"
#include "orchestrator/orchestrator.hpp"
#include "reconciler/reconciler.hpp"
#include "reconciler/state/store.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "support/eventually.hpp"
#include "support/block_on.hpp"
#include "support/http_client.hpp"
#include "support/http_test_server.hpp"
#include "support/log_capture.hpp"
#include "support/namespaces.hpp"
#include "support/temp_dir.hpp"

namespace brindle::api {
namespace {

using namespace std::chrono_literals;
namespace http = utils::http_server;

// Sends requests through the API's layers and checks which layer answered and with what. Most
// tests call the router directly and block until the response is there; the time limit is also
// tested over real connections, because there the server takes part in enforcing it. The
// application is built without an engine, and a 404 is the sign that a request passed the layers
// and reached a router with no matching route. One test starts a whole engine with a real service
// process, to show that an answer cut short by the limit does not cut short the operation behind
// it.
struct LayersFixture : ::testing::Test {
  // Runs one request to its end on the fixture's runtime. If the task itself fails, the failure is
  // recorded and a blank response returned, so the caller's own checks still run and fail on their
  // values.
  Response ask(const http::Router& app, std::string method, std::vector<http::Headers::Field> headers,
               std::string target = "/nothing") {
    auto request = Request::from_target(std::move(method), std::move(target));
    for (auto& [n, v] : headers) request.headers.add(n, v);
    auto joined = rt.block_on(app.handle(std::move(request)));
    EXPECT_TRUE(joined) << joined.error().to_string();
    return joined ? std::move(joined).value() : Response{};
  }
  // The null engine suffices because the requests sent to these applications are preflights or go
  // to a path without a route. A test that asks for a real route needs an engine, as the stop and
  // restart test below does.
  static http::Router app_with(ApiServerConfig config) { return ApiServer(std::move(config), nullptr).create_app(); }

  runtime::Runtime rt{runtime::RuntimeOptions{1, 1}};
};

TEST_F(LayersFixture, HostOriginAndCorsWithTheBuiltInOrigins) {
  const auto app = app_with(ApiServerConfig::defaults());
  struct Case {
    std::string method;
    std::vector<http::Headers::Field> headers;
    unsigned status;
    std::optional<std::string> allow_origin;
    std::string body;
  };
  // A request without Host or Origin passes both checks. Host names match in any letter case and
  // with any numeric port, so "LocalHost:1" is accepted, but "localhost:http" is not. The last row
  // fixes the order: a foreign Host gives 421 even when the Origin is an admitted one, and the
  // answer then carries no CORS permission. An OPTIONS request from an admitted origin ends at the
  // CORS layer with 200 instead of reaching the router's 404.
  const Case cases[] = {
      {"GET", {}, 404, std::nullopt, ""},
      {"GET", {{"Origin", "brindle://localhost"}}, 404, "brindle://localhost", ""},
      {"GET", {{"Origin", "http://localhost:4000"}}, 403, std::nullopt, R"({"error":"Origin not allowed"})"},
      {"GET", {{"Origin", "http://127.0.0.1:7333"}}, 404, "http://127.0.0.1:7333", ""},
      {"GET", {{"Origin", "http://localhost:7333"}}, 404, "http://localhost:7333", ""},
      {"GET", {{"Origin", "http://[::1]:7333"}}, 404, "http://[::1]:7333", ""},
      {"GET", {{"Origin", "https://evil.example"}}, 403, std::nullopt, R"({"error":"Origin not allowed"})"},
      {"GET", {{"Origin", "null"}}, 403, std::nullopt, R"({"error":"Origin not allowed"})"},
      // A static site of the engine on another loopback port.
      {"POST", {{"Origin", "http://localhost:8090"}}, 403, std::nullopt, R"({"error":"Origin not allowed"})"},
      {"OPTIONS", {{"Origin", "https://evil.example"}}, 403, std::nullopt, R"({"error":"Origin not allowed"})"},
      {"OPTIONS", {{"Origin", "brindle://localhost"}}, 200, "brindle://localhost", ""},
      {"OPTIONS", {}, 200, std::nullopt, ""},
      {"GET", {{"Host", "127.0.0.1:7333"}}, 404, std::nullopt, ""},
      {"GET", {{"Host", "localhost"}}, 404, std::nullopt, ""},
      {"GET", {{"Host", "LocalHost:1"}}, 404, std::nullopt, ""},
      {"GET", {{"Host", "[::1]:7333"}}, 404, std::nullopt, ""},
      {"GET", {{"Host", "evil.example"}}, 421, std::nullopt, R"({"error":"Misdirected request"})"},
      {"GET", {{"Host", "127.0.0.1.evil.example"}}, 421, std::nullopt, R"({"error":"Misdirected request"})"},
      {"GET", {{"Host", "localhost:http"}}, 421, std::nullopt, R"({"error":"Misdirected request"})"},
      {"OPTIONS", {{"Host", "evil.example"}, {"Origin", "brindle://localhost"}}, 421, std::nullopt,
       R"({"error":"Misdirected request"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + (c.headers.empty() ? "" : c.headers[0].second));
    const Response r = ask(app, c.method, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    const auto origin = r.headers.get("access-control-allow-origin");
    EXPECT_EQ(origin ? std::optional<std::string>(*origin) : std::nullopt, c.allow_origin);
    // These two statuses mark the requests that were let through, and just those must tell caches
    // which request headers the answer depends on.
    if (c.status == 200 || c.status == 404) {
      EXPECT_EQ(r.headers.get("vary"), "origin, access-control-request-method, access-control-request-headers");
    }
  }
  // The target is a real route here, and the preflight is still answered without an engine. The
  // missing credentials header matters as much as the present ones: without it a browser keeps
  // answers to credentialed requests from the page.
  const Response preflight = ask(app, "OPTIONS", {{"Origin", "brindle://localhost"}}, "/api/manifest");
  EXPECT_EQ(preflight.headers.get("access-control-allow-methods"), "GET,POST,DELETE");
  EXPECT_EQ(preflight.headers.get("access-control-allow-headers"), "content-type,authorization");
  EXPECT_EQ(preflight.headers.get("access-control-max-age"), "3600");
  EXPECT_FALSE(preflight.headers.contains("access-control-allow-credentials"));
}

// Every build that was not packaged admitted the development server's
// origin: a static site on port 4000 (the user's own, or another user's)
// posted a manifest with a binary service, and it ran.
TEST_F(LayersFixture, DevelopmentOriginIsRefusedUnlessAskedFor) {
  struct Case {
    const char* name;
    bool development_origin;
    std::optional<std::string> cors_origins;
    // The status expected for POST. An admitted origin shows as 404 there and as 200 for OPTIONS,
    // while a refused one gives 403 for both.
    unsigned status;
  };
  const Case cases[] = {
      {"the defaults", false, std::nullopt, 403},
      {"asked for", true, std::nullopt, 404},
      // A configured list is exactly that list.
      {"asked for beside a configured list", true, std::string("http://a.example"), 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiServerConfig config;
    config.development_origin = c.development_origin;
    config.cors_origins = c.cors_origins;
    const auto app = app_with(config);
    for (const std::string method : {"POST", "OPTIONS"}) {
      const Response r = ask(app, method, {{"Origin", std::string(kDevelopmentOrigin)}});
      // Translates the POST status for the preflight: 404 becomes 200, and 403 stays as it is.
      EXPECT_EQ(r.status, method == "OPTIONS" && c.status == 404 ? 200u : c.status) << method;
      const auto allowed = r.headers.get("access-control-allow-origin");
      EXPECT_EQ(allowed.has_value(), c.status == 404) << method;
    }
    // The others stay as they were.
    EXPECT_EQ(ask(app, "GET", {{"Origin", std::string(kWebViewOrigin)}}).status, c.cors_origins ? 403u : 404u);
  }
}

TEST_F(LayersFixture, ConfiguredOriginsAreExactlyTheList) {
  struct Case {
    std::string cors_origins;
    std::string origin;
    unsigned status;
  };
  // An empty string is a configured list with nothing to match, not a missing setting, so it does
  // not bring the built-in origins back. Blanks and tabs around an entry are trimmed before the
  // comparison.
  const Case cases[] = {
      {"http://a.example, http://b.example", "http://a.example", 404},
      {"http://a.example, http://b.example", "http://b.example", 404},
      {"http://a.example, http://b.example", "http://c.example", 403},
      {"http://a.example, http://b.example", "brindle://localhost", 403},  // the list replaces the built-in one
      {"", "http://a.example", 403},
      {"\thttp://a.example\t", "http://a.example", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cors_origins + " / " + c.origin);
    ApiServerConfig config;
    config.cors_origins = c.cors_origins;
    const Response r = ask(app_with(config), "GET", {{"Origin", c.origin}});
    EXPECT_EQ(r.status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(r.headers.get("access-control-allow-origin"), c.origin);
    }
  }
  // An entry with a control byte is dropped, while the empty one between two commas is kept. The
  // port has no effect here, since it is used for the built-in origins alone.
  EXPECT_EQ(allowed_origins(std::string("a,,b\x01,c"), 7333), (std::vector<std::string>{"a", "", "c"}));
}

TEST_F(LayersFixture, ApiKeyIsComparedByteForByteOnEveryRouteButPreflights) {
  ApiServerConfig config;
  config.api_key = "s3cret";
  const auto app = app_with(config);
  struct Case {
    std::string method;
    std::vector<http::Headers::Field> headers;
    unsigned status;
  };
  // The header's name matches in any letter case but its value must be equal in every byte, so a
  // trailing blank, capitals or a missing last letter give 401. A preflight passes without the key
  // because browsers do not send custom headers with it.
  const Case cases[] = {
      {"GET", {}, 401},
      {"GET", {{"X-API-Key", "s3cret"}}, 404},
      {"GET", {{"x-api-key", "s3cret"}}, 404},
      {"GET", {{"X-API-Key", "s3cret "}}, 401},
      {"GET", {{"X-API-Key", "S3CRET"}}, 401},
      {"GET", {{"X-API-Key", "s3cre"}}, 401},
      {"OPTIONS", {}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + (c.headers.empty() ? "" : c.headers[0].second));
    const Response r = ask(app, c.method, c.headers);
    EXPECT_EQ(r.status, c.status);
    // The refusal is bare, with neither body nor content type.
    if (c.status == 401) {
      EXPECT_TRUE(r.body.empty());
      EXPECT_FALSE(r.headers.contains("content-type"));
      EXPECT_TRUE(r.headers.contains("vary"));  // CORS wraps the refusal
    }
  }
  // A key with a control byte matches nothing: even a request that repeats the same bytes gets
  // 401.
  config.api_key = "k\x01y";
  EXPECT_EQ(ask(app_with(config), "GET", {{"X-API-Key", "k\x01y"}}).status, 401u);
}

// Sleeps well past the longest limit used with it (1.5 s), so a 200 can only mean that the limit
// did not act.
runtime::Task<Response> slow(Request) {
  co_await runtime::sleep_for(5s);
  co_return Response::empty(200);
}

// Answers at once. It serves as the route that finishes in time and as the server error that the
// tracing layer must report.
runtime::Task<Response> failing(Request) { co_return Response::empty(503); }

TEST_F(LayersFixture, TimeoutAnswers408AndDropsTheRoute) {
  http::Router router;
  router.route("GET", "/slow", slow);
  router.layer(timeout_layer(50ms));
  // An answer within the limit passes through unchanged, here the router's own 404.
  const Response r = ask(router, "GET", {});
  EXPECT_EQ(r.status, 404u);
  const Response timed_out = ask(router, "GET", {}, "/slow");
  EXPECT_EQ(timed_out.status, 408u);
  EXPECT_TRUE(timed_out.body.empty());
}

// Served over a connection, the limit is the connection's own deadline: the
// route is cancelled where it waits, and the cancellation must not outlive
// the answer, or the 408 and every later request on the connection fail.
TEST_F(LayersFixture, TimeoutOverAConnectionAnswers408AndTheConnectionServesOn) {
  http::Router router;
  router.route("GET", "/slow", slow);
  router.route("GET", "/failing", failing);
  router.layer(timeout_layer(50ms));
  // A layer added later wraps those added before it, so CORS has to come after the timeout for the
  // 408 to receive its headers.
  router.layer(cors_layer(default_allowed_origins(7333)));
  // Port 0 lets the kernel pick a free port, which is read back from the bound server.
  auto bound = http::Server::bind(rt.executor(), "127.0.0.1", 0, router);
  ASSERT_TRUE(bound) << bound.error().to_string();
  runtime::CancelToken stop;
  // The server runs as its own task until the token is cancelled, which leaves this thread free to
  // act as the client.
  auto serving = rt.spawn(bound->serve(stop.wait()));
  {
    // The inner block ends the client's lifetime before the server is told to stop. Both rounds
    // share the one connection, so the request after a 408 shows whether it can still be used.
    testing::RawConnection conn(bound->port());
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      auto timed_out = conn.get("/slow");
      ASSERT_TRUE(timed_out);
      EXPECT_TRUE(timed_out->starts_with("HTTP/1.1 408 Request Timeout\r\n")) << *timed_out;
      // The outer layers still saw the answer.
      EXPECT_NE(timed_out->find("vary: origin"), std::string::npos) << *timed_out;
      auto in_time = conn.get("/failing");
      ASSERT_TRUE(in_time);
      EXPECT_TRUE(in_time->starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << *in_time;
    }
  }
  stop.cancel();
  EXPECT_TRUE(std::move(serving).wait());
}

// The connection's timer wakes at its shortest timeout at most, so a route's
// limit longer than that one is only reached from one of those wakes.
TEST_F(LayersFixture, TimeoutLongerThanTheConnectionsShortestTimeoutStillAnswers408) {
  http::Router router;
  router.route("GET", "/slow", slow);
  router.layer(timeout_layer(1500ms));
  http::ServerOptions options;
  // With this value the timer first wakes at 1 s, 500 ms before the route's limit. That wake must
  // leave the request running and arm the timer again, or the 408 would not come.
  options.header_timeout = 1s;
  auto bound = http::Server::bind(rt.executor(), "127.0.0.1", 0, router, options);
  ASSERT_TRUE(bound) << bound.error().to_string();
  runtime::CancelToken stop;
  auto serving = rt.spawn(bound->serve(stop.wait()));
  {
    testing::RawConnection conn(bound->port());
    // The second request finds the timer armed from the first one's wakes.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      auto timed_out = conn.get("/slow");
      ASSERT_TRUE(timed_out);
      EXPECT_TRUE(timed_out->starts_with("HTTP/1.1 408 Request Timeout\r\n")) << *timed_out;
    }
  }
  stop.cancel();
  EXPECT_TRUE(std::move(serving).wait());
}

using testing::eventually;

// Ignores SIGTERM, and so do the sleeps it starts: only SIGKILL ends it.
constexpr std::string_view kStubbornServer = "#!/bin/sh\ntrap '' TERM\nwhile true; do sleep 1; done\n";

// What a 408 leaves behind when the route is a stop or a restart that takes
// longer than the limit: the request limit ends the wait for the answer,
// never the operation between its SIGTERM and its SIGKILL.
TEST_F(LayersFixture, TimeoutAnswers408AndAStubbornStopOrRestartStillFinishes) {
  BRINDLE_RUN_IN_NAMESPACES();
  testing::TempDir tmp;
  testing::HttpTestServer http;
  // The mode 0755 is needed because the engine unpacks this script and executes it as the
  // service's binary.
  const auto archive = testing::build_archive(testing::Container::TarGz,
                                              {testing::file("bin/server", std::string(kStubbornServer), 0755)});
  http.set("/stubborn.tar.gz", testing::HttpReply::text(200, archive));
  // A runtime apart from the fixture's carries the engine. Since locals are destroyed in reverse
  // order, it outlives the engine and the router declared below, and the test server and the
  // directory outlive it.
  runtime::Runtime engine_rt{runtime::RuntimeOptions{2, 4}};
  orchestrator::OrchestratorConfig config;
  config.data_dir = tmp / "data";
  config.cache_dir = tmp / "cache";
  config.reconcile_interval = "1s";
  config.ip_check_interval = "0s";
  config.manifest_refresh_interval = "0s";
  auto built = testing::block_on(engine_rt, orchestrator::Orchestrator::with_config(config));
  ASSERT_TRUE(built) << built.error().to_string();
  auto engine = std::make_shared<const orchestrator::Orchestrator>(std::move(built).value());
  // Doubled braces are fmt's escape for single ones, and the lone pair takes the archive's URL.
  // The shutdown timeout of 2 s is the number that matters: against a request limit of 500 ms it
  // leaves about 1.5 s of every stop still to run when the 408 goes out. The health check runs
  // "true", which succeeds without the script having to listen on a port.
  auto manifest = manifest::Manifest::from_string(fmt::format(
      R"({{"version":"1","services":{{"stubborn":{{"label":"Stubborn","source":"{}","type":"binary",)"
      R"("binary":"bin/server","shutdown_timeout":"2s","health_check":{{"method":"exec","command":["true"]}}}}}}}})",
      http.url("/stubborn.tar.gz")));
  ASSERT_TRUE(manifest) << manifest.error().to_string();
  ASSERT_TRUE(testing::block_on(engine_rt, engine->set_manifest(std::move(manifest).value())));
  ASSERT_TRUE(testing::block_on(engine_rt, engine->start()));

  // Reads the process id from the stored state afresh on each call. A failed load, a service
  // without a record and a record without a process all come back as nullopt.
  auto pid = [&]() -> std::optional<std::uint32_t> {
    auto loaded = testing::block_on(engine_rt, engine->reconciler()->store()->load("stubborn"));
    if (!loaded || !*loaded || !(*loaded)->process) return std::nullopt;
    return (*loaded)->process->pid;
  };
  // Asks the engine for the service's reported state, which is a different source from the stored
  // record that pid() reads.
  auto state = [&] {
    auto found = testing::block_on(engine_rt, engine->get_service("stubborn"));
    return found && *found ? std::optional<reconciler::ServiceState>((*found)->status.state) : std::nullopt;
  };
  // Signal 0 delivers nothing and just tests whether the process exists. A process that has exited
  // but was not yet reaped still counts as existing, so waiting for false also waits for the
  // reaping.
  auto alive = [](std::uint32_t p) { return ::kill(static_cast<pid_t>(p), 0) == 0; };
  // The service is fetched and started in the background, so the test waits for its first process
  // before it sends requests.
  ASSERT_TRUE(eventually([&] { return pid().has_value(); }));

  auto app = create_router(engine);
  // The limit has to stay well below the 2 s shutdown timeout. With a longer one the route could
  // answer in time and there would be no 408 to test.
  app.layer(timeout_layer(500ms));
  struct Case {
    std::string verb;
    bool runs_after;
  };
  // The order matters: a restart leaves a new process for the stop to act on, while after a stop
  // there would be no process id to start the next round from.
  const Case cases[] = {{"restart", true}, {"stop", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb);
    const auto before = pid();
    ASSERT_TRUE(before);
    auto joined = engine_rt.block_on(app.handle(Request::from_target("POST", "/api/services/stubborn/" + c.verb)));
    ASSERT_TRUE(joined) << joined.error().to_string();
    EXPECT_EQ(joined->status, 408u);
    // The 408 arrives while the old process still lives, so its end is polled for and not checked
    // at once.
    EXPECT_TRUE(eventually([&] { return !alive(*before); }));
    if (c.runs_after) {
      // A different process id proves a real restart, since the old process surviving would also
      // look like a running service.
      EXPECT_TRUE(eventually([&] { return pid() && *pid() != *before && alive(*pid()); }));
      EXPECT_EQ(state(), reconciler::ServiceState::Running);
    } else {
      // Both views must agree that the service is down: the stored record has no process, and the
      // engine reports it stopped.
      EXPECT_TRUE(eventually([&] { return !pid() && state() == reconciler::ServiceState::Stopped; }));
      EXPECT_FALSE(std::filesystem::exists(tmp / "data/services/stubborn/instance.json"));
    }
  }
  // Ends the engine's work while its runtime still exists.
  ASSERT_TRUE(testing::block_on(engine_rt, engine->stop()));
}

TEST_F(LayersFixture, TracingWritesTheRequestAndItsOutcomeAsFields) {
  // The capture has to exist before the request, or the first of the three events would be missed.
  testing::LogCapture logs;
  http::Router router;
  router.route("GET", "/fail", failing);
  router.layer(tracing_layer());
  auto request = Request::from_target("GET", "/fail?x=1");
  // The version is held as major times ten plus minor, so 10 must be logged as HTTP/1.0.
  request.version = 10;
  ASSERT_TRUE(rt.block_on(router.handle(std::move(request))));
  const auto started = logs.find("started processing request");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->level, log::Level::Debug);
  EXPECT_EQ(started->target, kApiServerTarget);
  EXPECT_EQ(testing::field_value(*started, "method"), "GET");
  // The query string is part of the logged URI.
  EXPECT_EQ(testing::field_value(*started, "uri"), "/fail?x=1");
  EXPECT_EQ(testing::field_value(*started, "version"), "HTTP/1.0");
  const auto finished = logs.find("finished processing request");
  ASSERT_TRUE(finished);
  EXPECT_EQ(testing::field_value(*finished, "status"), "503");
  EXPECT_TRUE(testing::field_value(*finished, "latency_ms"));
  // A 503 gives this third event, at error level, in addition to the ordinary finishing one.
  const auto failed = logs.find("response failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, log::Level::Error);
  EXPECT_TRUE(testing::field_value(*failed, "classification"));
}

TEST_F(LayersFixture, WildcardOriginIsRefusedBeforeBinding) {
  ApiServerConfig config;
  // The star stands behind a valid origin, so the test shows that a single such entry refuses the
  // whole start and is not just dropped from the list, as an entry with a control byte is.
  config.cors_origins = "http://a.example, *";
  config.bind_address.port = 0;
  auto listening = ApiServer(config, nullptr).listen(rt.executor());
  ASSERT_FALSE(listening);
  EXPECT_EQ(listening.error().to_string(), kWildcardOriginRefused);
}

}  // namespace
}  // namespace brindle::api
