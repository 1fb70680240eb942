// The static start through the controller with real archives, sockets and
// ports (in a network namespace of their own): the marker and the registry
// entry, the site on 0.0.0.0, replacement, failures, and the shutdown that
// releases the port while keep-alive clients sit idle.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "controller/controller_fixture.hpp"
#include "reconciler/static_site/server.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/namespaces.hpp"
#include "utils/os/socket_table.hpp"
#include "utils/os/unique_fd.hpp"

namespace brindle::reconciler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Container;
using test::eventually;
using test::static_service;

// The same constants go into the archive and into the body checks, so a match shows that the
// unpacked file was served.
const std::string kSiteIndex = "<h1>site</h1>";
const std::string kSiteMainJs = "console.log('site');";

// Opens a connection and drops it again when the expression ends, so each poll shows up at the
// server as a short-lived client that sends nothing.
bool listening(std::uint16_t port) { return testing::RawConnection(port).connected(); }

// Looks the port up in the socket table instead of connecting. A failed lookup fails the test
// through the expectation and then counts as not held. Inside eventually() this means one failed
// lookup marks the test as failed even if a later poll succeeds.
bool port_held(std::uint16_t port) {
  utils::os::LinuxSocketTable table;
  auto held = utils::os::port_in_use(table, port);
  EXPECT_TRUE(held) << held.error().to_string();
  return held && *held;
}

// The controller's world with a small site on the archive server.
struct StaticWorld : test::ControllerFixture {
  // The archive is published before any test builds a service from source(), so the first download
  // already finds it.
  StaticWorld() {
    open();
    http.set("/site.tar.gz",
             testing::HttpReply::text(200, testing::build_archive(Container::TarGz,
                                                                  {testing::file("index.html", kSiteIndex),
                                                                   testing::file("main.js", kSiteMainJs),
                                                                   testing::file("docs/index.html", "<h1>docs</h1>")})));
  }

  std::string source() const { return http.url("/site.tar.gz"); }

  std::size_t registered() {
    // The shared_ptr is a by-value parameter, so it lives in the coroutine frame and keeps the
    // registry alive across the co_await. The read guard is released when the coroutine ends,
    // which makes the result a snapshot.
    auto count = [](std::shared_ptr<StaticServersLock> servers) -> runtime::Task<std::size_t> {
      auto guard = co_await servers->read();
      co_return guard->size();
    };
    return run(count(controller->static_servers()));
  }
};

TEST(StaticStart, ServesTheSiteAndRecordsTheInstance) {
  BRINDLE_RUN_IN_NAMESPACES();
  StaticWorld w;
  testing::LogCapture logs;
  auto s = static_service("site", w.source(), 8080);
  s.config.static_site()->root_path = "app";
  // The archive has no home.html, so a server that did honour this setting could not answer with
  // kSiteIndex below.
  s.config.static_site()->index_file = "home.html";  // never read
  s.config.static_site()->runtime_config = {{"apiUrl", "http://x"}};

  auto started = w.start_until_up(s);
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_EQ(started->status.state, ServiceState::Running);
  EXPECT_EQ(started->status.port, 8080);
  // The unpack directory contains the source hash, so it has to be computed from the same service
  // description that is started.
  const fs::path tree = w.tmp / "cache" / "services" / "site" / s.calculate_source_hash() / "extracted";

  // load() has two layers, a possible error and a possibly absent marker. value_or folds the error
  // into absence, so the one assertion below covers both.
  auto marker = w.run(w.store->load("site")).value_or(std::nullopt);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->service_type, "static");
  // A static site is served by a task inside this process, so the marker carries static_info and
  // no process entry.
  EXPECT_FALSE(marker->process);
  ASSERT_TRUE(marker->static_info);
  EXPECT_EQ(marker->static_info->port, 8080);
  EXPECT_EQ(marker->static_info->extracted_path, tree);
  EXPECT_EQ(marker->static_info->root_path, "app");  // as written, not "/app"
  // The status and the marker must carry one and the same time, not two readings of the clock.
  EXPECT_EQ(started->status.started_at, marker->static_info->mounted_at);
  EXPECT_EQ(w.registered(), 1u);

  // A successful start does not yet mean a bound socket, because the server task binds on its own.
  // The requests must therefore wait until the port accepts connections.
  ASSERT_TRUE(eventually([] { return listening(8080); }));
  const std::string url = "http://127.0.0.1:8080";
  for (const std::string target : {"/app", "/app/"}) {
    const auto a = testing::http_request(url + target);
    EXPECT_EQ(a.status, 200) << target;
    EXPECT_EQ(a.body, kSiteIndex) << target;
  }
  const auto js = testing::http_request(url + "/app/main.js");
  EXPECT_EQ(js.body, kSiteMainJs);
  EXPECT_EQ(js.header("content-type"), "text/javascript; charset=utf-8");
  // main.js exists, but only below the mount path, so asking for it at the root gives an empty
  // 404.
  const auto outside = testing::http_request(url + "/main.js");
  EXPECT_EQ(outside.status, 404);
  EXPECT_TRUE(outside.body.empty());
  // The runtime configuration is answered at the root, outside the /app mount, and is built from
  // runtime_config, as the archive holds no such file.
  const auto config = testing::http_request(url + "/config.json");
  EXPECT_EQ(config.status, 200);
  EXPECT_EQ(config.header("content-type"), "application/json");
  EXPECT_EQ(config.body, R"({"apiUrl":"http://x"})");

  // A link planted in the unpacked tree is not followed out of it.
  fs::create_symlink("/etc/passwd", tree / "passwd");
  // Three ways out of the tree: through the link, through plain dot segments, and through encoded
  // ones. In the last the slashes are encoded too, so it is a single path segment until it is
  // decoded.
  for (const std::string target : {"/app/passwd", "/app/../../etc/passwd", "/app/%2e%2e%2f%2e%2e%2fetc%2fpasswd"}) {
    const auto a = testing::http_request(url + target);
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_EQ(a.body.find("root:"), std::string::npos) << target;
  }

  EXPECT_TRUE(logs.contains(log::Level::Info, "Starting static HTTP server for 'site' on port 8080 at path 'app'"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Static service 'site' started successfully on port 8080"));
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Starting static server on 0.0.0.0:8080 serving from " + tree.string()));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Static server listening on http://0.0.0.0:8080"));
}

TEST(StaticStart, SinglePageSiteIgnoresIndexFile) {
  BRINDLE_RUN_IN_NAMESPACES();
  StaticWorld w;
  auto s = static_service("spa", w.source(), 8081);
  s.config.static_site()->spa_mode = true;
  s.config.static_site()->index_file = "home.html";
  ASSERT_TRUE(w.start_until_up(s));
  ASSERT_TRUE(eventually([] { return listening(8081); }));
  // None of these is a file in the archive. Even /missing.js, which looks like an asset, gets the
  // index page with status 200 and the HTML type instead of a 404.
  for (const std::string target : {"/", "/settings/profile", "/missing.js"}) {
    const auto a = testing::http_request("http://127.0.0.1:8081" + target);
    EXPECT_EQ(a.status, 200) << target;
    EXPECT_EQ(a.body, kSiteIndex) << target;
    EXPECT_EQ(a.header("content-type"), "text/html; charset=utf-8") << target;
  }
}

TEST(StaticStart, StopWithAnIdleKeepAliveClientReleasesThePort) {
  BRINDLE_RUN_IN_NAMESPACES();
  StaticWorld w;
  testing::LogCapture logs;
  auto s = static_service("site", w.source(), 8082);
  ASSERT_TRUE(w.start_until_up(s));
  ASSERT_TRUE(eventually([] { return listening(8082); }));
  // This client has finished one request and keeps its connection open, so the server sits waiting
  // for a next request that will not come.
  testing::RawConnection idle(8082);
  ASSERT_TRUE(idle.get("/"));
  testing::RawConnection silent(8082);  // connected, never asked anything
  ASSERT_TRUE(silent.connected());
  // Shows that the lookup does see the port while the server runs. Without this the check after
  // the stop could pass for the wrong reason.
  ASSERT_TRUE(eventually([] { return port_held(8082); }));

  auto stopped = w.run(w.controller->stop(s, 30s));
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  // The stop has waited for the port: it is free once the stop returns.
  EXPECT_FALSE(port_held(8082));
  EXPECT_TRUE(idle.closed_by_peer(1s));
  EXPECT_TRUE(silent.closed_by_peer(1s));
  // Here the two layers are checked apart: the load itself must succeed, and what it yields must
  // be empty. An unreadable marker would not count as a removed one.
  auto left = w.run(w.store->load("site"));
  ASSERT_TRUE(left);
  EXPECT_FALSE(*left);
  EXPECT_FALSE(fs::exists(w.tmp / "data" / "services" / "site" / "instance.json"));
  EXPECT_EQ(w.registered(), 0u);
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Static server on 0.0.0.0:8082 received shutdown signal"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Static server on 0.0.0.0:8082 shut down"));
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Static server 'site' shut down cleanly"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Service 'site' stopped successfully"));

  // Started again on the same port at once: nothing of the old server is left.
  auto again = w.start_until_up(s);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(eventually([] { return listening(8082); }));
}

TEST(StaticStart, ASecondStartReplacesTheEntryAndEndsTheEarlierServer) {
  BRINDLE_RUN_IN_NAMESPACES();
  StaticWorld w;
  testing::LogCapture logs;
  auto first = static_service("site", w.source(), 8083);
  ASSERT_TRUE(w.start_until_up(first));
  ASSERT_TRUE(eventually([] { return listening(8083); }));
  // Only the port differs. The name stays "site", so the second start lands on the same registry
  // entry.
  auto second = first;
  second.config.static_site()->port = 8084;
  // Calls start_static directly, without a stop in between, so ending the earlier server is left
  // to the replacement of its entry.
  auto again = w.run(w.controller->start_static(second));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(w.registered(), 1u);
  EXPECT_TRUE(eventually([] { return listening(8084); }));
  // Unlike stop(), a replacement is not expected to have waited for the old server, so its last
  // log line and the release of port 8083 are both polled for.
  EXPECT_TRUE(eventually([&] { return logs.contains(log::Level::Info, "Static server on 0.0.0.0:8083 shut down"); }));
  EXPECT_TRUE(eventually([] { return !port_held(8083); }));
}

TEST(StaticStart, TakenPortIsOnlyLoggedByTheServerTask) {
  BRINDLE_RUN_IN_NAMESPACES();
  StaticWorld w;
  testing::LogCapture logs;
  utils::os::UniqueFd holder(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8085);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The socket has to listen, not just be bound, to stand for another server that occupies the
  // port on all addresses.
  ASSERT_EQ(::listen(holder.get(), 1), 0);

  auto s = static_service("site", w.source(), 8085);
  ASSERT_FALSE(w.start_until_up(s));  // start's own port check refuses it
  // Past that check (the port taken in between), the start succeeds.
  auto started = w.start_until_up<StaticInfo>(s);
  ASSERT_TRUE(started) << started.error().to_string();
  // The entry is there although the bind fails: neither a successful start nor a registered entry
  // proves that the site is reachable.
  EXPECT_EQ(w.registered(), 1u);
  EXPECT_TRUE(eventually([&] {
    return logs.contains(log::Level::Warn,
                         "Failed to bind static server to 0.0.0.0:8085: Address already in use (os error 98)");
  }));
  // Checked only after the warning has appeared, when the task is already past its bind attempt.
  // The shutdown line belongs to servers that did listen.
  EXPECT_FALSE(logs.contains(log::Level::Info, "Static server on 0.0.0.0:8085 shut down"));
}

// Both starts fail before a site port is opened, so this test needs no namespaces for 9000 and
// 9001.
TEST(StaticStart, FailuresBeforeAnyServerExists) {
  StaticWorld w;
  testing::LogCapture logs;
  manifest::Service binary = static_service("bin", w.source(), 9000);
  // Swaps the configuration for a binary one while keeping the name, so start_static has to refuse
  // by the kind of configuration.
  binary.config.value = manifest::ServiceConfig::Binary{};
  auto not_static = w.run(w.controller->start_static(binary));
  ASSERT_FALSE(not_static);
  EXPECT_EQ(not_static.error().to_string(), "Service 'bin' error: Not a static service");

  // The tree vanished after its download was recorded.
  auto s = static_service("gone", w.source(), 9001);
  const fs::path tree = w.tmp / "cache" / "services" / "gone" / s.calculate_source_hash() / "extracted";
  // Records a finished download for a directory that was never created. The start then takes this
  // path and fails on the directory, not on a fetch.
  w.run(w.controller->set_download_result("gone", DownloadResult::completed(tree)));
  auto missing = w.run(w.controller->start_static(s));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), BrindleError::Kind::FileSystem);
  EXPECT_EQ(missing.error().message(), "Static serve directory does not exist");
  EXPECT_EQ(missing.error().path(), tree);
  // This line is written before the directory check, so it appears for a failed start too. With no
  // root_path set, the path is shown as '/'.
  EXPECT_TRUE(logs.contains(log::Level::Info, "Starting static HTTP server for 'gone' on port 9001 at path '/'"));
  EXPECT_EQ(w.registered(), 0u);
}

TEST(StaticServerTask, SendingOrDroppingTheSenderShutsItDown) {
  BRINDLE_RUN_IN_NAMESPACES();
  testing::TempDir tmp;
  testing::write_file(tmp / "site/index.html", kSiteIndex);
  runtime::Runtime rt{runtime::RuntimeOptions{2, 2}};
  // Both rounds use port 8086, so the second one also depends on the first having released it.
  for (bool send : {true, false}) {
    SCOPED_TRACE(send ? "sent" : "dropped");
    auto spawned = rt.block_on(spawn_static_server(8086, tmp / "site", "/", false, {}));
    // The outer result comes from running the task, the inner one from the spawn. Both must hold
    // before the pair is moved out of them.
    ASSERT_TRUE(spawned && *spawned);
    auto [handle, sender] = std::move(**spawned);
    ASSERT_TRUE(eventually([] { return listening(8086); }));
    testing::RawConnection idle(8086);
    ASSERT_TRUE(idle.get("/"));
    if (send) {
      EXPECT_TRUE(sender.send(std::monostate{}));
    } else {
      // The move hands the sender to a local that dies at the end of this block. Without it the
      // sender would live until the end of the loop body, after the join, and the server would
      // never be told to stop.
      auto dropped = std::move(sender);
    }
    // The idle client is still connected here, so the task must end within the limit without
    // waiting for the client to leave.
    auto joined = rt.block_on(std::move(handle).join_for(5s));
    ASSERT_TRUE(joined && *joined);
    EXPECT_TRUE(idle.closed_by_peer(5s));
    EXPECT_FALSE(listening(8086));
  }
}

}  // namespace
}  // namespace brindle::reconciler
