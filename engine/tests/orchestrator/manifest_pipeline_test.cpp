// The manifest pipeline and the manifest operations: what the reconciler
// runs, what the history keeps, and that failures change neither.
#include <sqlite3.h>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "orchestrator_fixture.hpp"
#include "support/http_test_server.hpp"
#include "support/log_capture.hpp"
#include "utils/network/lan_ip.hpp"

namespace brindle::orchestrator {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kManifest = R"({
  "version": "1.0",
  "services": {
    "web": {
      "label": "Web",
      "source": "http://127.0.0.1:1/web-{{ManifestVersion}}.tar.gz",
      "type": "binary", "binary": "bin/server", "port": 18080,
      "env": {"IP": "{{HostLanIp}}", "SECRET": "{{HostTransientSecret}}", "MODE": "prod"},
      "args": ["--data", "{{OrchestratorDataDir}}"]
    }
  }
})";

// A host without a LAN address has to render as loopback, so the expectation falls back in the
// same way and the test also holds on an isolated machine.
std::string expected_lan_ip() { return utils::get_lan_ip().value_or("127.0.0.1"); }

// Compares three views of one post: the answer keeps its placeholders and has no stamp, the
// reconciler holds the rendered values, and the history holds the placeholders together with a
// stamp.
TEST_F(OrchestratorTest, ReconcilerRunsTheRenderedManifestAndHistoryKeepsTheResolvedOne) {
  auto engine = build();
  auto applied = run(engine->set_manifest(parse(kManifest)));
  ASSERT_TRUE(applied) << applied.error().to_string();
  EXPECT_FALSE(applied->applied_at.has_value());
  EXPECT_EQ(applied->services.at("web").config.binary()->env.at("IP"), "{{HostLanIp}}");

  auto final_manifest = running(*engine);
  ASSERT_TRUE(final_manifest);
  const auto& web = final_manifest->services.at("web");
  // {{ManifestVersion}} takes the "version" of the same document, so with "1.0" the file
  // web-{{ManifestVersion}}.tar.gz becomes web-1.0.tar.gz.
  EXPECT_EQ(web.source, "http://127.0.0.1:1/web-1.0.tar.gz");
  EXPECT_EQ(web.config.binary()->env.at("IP"), expected_lan_ip());
  EXPECT_EQ(web.config.binary()->env.at("SECRET"), engine->transient_secret());
  EXPECT_EQ(web.config.binary()->args.back(), engine->config().data_dir.string());

  auto history = run(engine->list_manifests()).value();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_TRUE(history[0].applied_at.has_value());
  // The secret differs from one engine to the next, so a rendered value in the history would be
  // stale for the next engine that reads it. The placeholder can be rendered again.
  EXPECT_EQ(history[0].services.at("web").config.binary()->env.at("SECRET"), "{{HostTransientSecret}}");
}

// The three attempts fail at different stages: a template that does not render, a URL scheme that
// is not accepted and a file that cannot be read. Each has to stop before the hand-over and the
// append.
TEST_F(OrchestratorTest, FailedManifestChangesNeitherReconcilerNorHistory) {
  auto engine = build();
  ASSERT_TRUE(run(engine->set_manifest(parse(kManifest))));
  const auto before_running = running(*engine);
  const auto before_history = run(engine->list_manifests()).value();

  // The document itself parses, as parse() checks. The malformed template in env is left for
  // set_manifest to refuse.
  auto broken = parse(R"({"version":"2.0","services":{"web":{"label":"Web","source":"x",
      "type":"binary","binary":"b","env":{"A":"{{#if}}"}}}})");
  auto applied = run(engine->set_manifest(broken));
  ASSERT_FALSE(applied);
  auto ftp = run(engine->set_manifest_from_url("ftp://127.0.0.1/m.json"));
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().to_string(), "Configuration error: URL must start with http:// or https://");
  auto missing = run(engine->set_manifest_from_file((dir_ / "missing.json").string()));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("Failed to read manifest file: "), std::string::npos);

  // Whole manifests are compared, stamps included, so an entry rewritten under its old version
  // with a new applied_at would show up here too.
  EXPECT_EQ(running(*engine), before_running);
  EXPECT_EQ(run(engine->list_manifests()).value(), before_history);
}

// Two services of one name were started and stopped on alternate cycles:
// every path refuses them, a posted body (never validated when read) too.
TEST_F(OrchestratorTest, ServiceNamesUnusableOrTakenTwiceAreRefusedAndChangeNothing) {
  auto engine = build();
  ASSERT_TRUE(run(engine->set_manifest(parse(kManifest))));
  const auto before_running = running(*engine);
  const auto before_history = run(engine->list_manifests()).value();

  constexpr std::string_view kService = R"({"label":"A","source":"s","type":"binary","binary":"b"})";
  // The "name" field wins over the map key. In the first case the entry under "api" calls itself
  // "frontend", while the second has no name and takes its key "frontend", so two distinct keys
  // end in one name.
  constexpr std::string_view kFrontend = R"({"name":"frontend","label":"A","source":"s","type":"binary","binary":"b"})";
  // A service keeps its files under data_dir/services/<name>, where ".." would lead back to the
  // data directory itself.
  constexpr std::string_view kUp = R"({"name":"..","label":"A","source":"s","type":"binary","binary":"b"})";
  struct Case {
    std::string services;
    std::string error;
  };
  const Case cases[] = {
      {fmt::format(R"("api":{},"frontend":{})", kFrontend, kService),
       "Manifest error: Duplicate service name 'frontend'"},
      {fmt::format(R"("up":{})", kUp), R"(Manifest error: Invalid service name "..": must be a single path component)"},
  };
  for (const auto& c : cases) {
    // The raw literal leaves the services map and the document open, and the final "}}" closes
    // both.
    const std::string text = R"({"version":"2.0","services":{)" + c.services + "}}";
    // from_json accepts both bad documents, so the refusal that follows has to come from
    // set_manifest.
    auto body = manifest::Manifest::from_json(text);
    ASSERT_TRUE(body) << text;
    auto posted = run(engine->set_manifest(std::move(body).value()));
    ASSERT_FALSE(posted) << text;
    EXPECT_EQ(posted.error().to_string(), c.error);
    const auto path = dir_ / "named.json";
    testing::write_file(path, text);
    // The same text read from a file must give the same message, so the check cannot depend on how
    // the manifest arrived.
    auto from_file = run(engine->set_manifest_from_file(path.string()));
    ASSERT_FALSE(from_file) << text;
    EXPECT_EQ(from_file.error().to_string(), c.error);
  }
  // One comparison after the loop covers four refusals: two documents, each posted and then loaded
  // from a file.
  EXPECT_EQ(running(*engine), before_running);
  EXPECT_EQ(run(engine->list_manifests()).value(), before_history);
}

// The hand-over once came before the append: with the write lock held by
// another process, the post failed "database is locked" while the new
// manifest ran, and a restart brought the old one back. The wait for the lock
// runs on the blocking pool, so the only worker still answers meanwhile.
TEST(LockedDatabase, RefusedManifestDoesNotRunAndTheWaitHoldsNoWorker) {
  testing::TempDir dir;
  // With one worker, a lock wait that ran on it would hold up the get_status call below. The
  // fixture's two workers could hide that, so this test builds its own runtime.
  runtime::Runtime rt{runtime::RuntimeOptions{1, 2}};
  OrchestratorConfig config;
  config.data_dir = dir / "data";
  config.cache_dir = dir / "cache";
  auto built = testing::block_on(rt, Orchestrator::with_config(config));
  ASSERT_TRUE(built) << built.error().to_string();
  const auto engine = std::make_shared<Orchestrator>(std::move(built).value());
  // Manifests without services give the reconciler nothing to start, so the version alone tells
  // which one runs.
  auto version = [](std::string v) {
    auto m = manifest::Manifest::from_string(R"({"version":")" + v + R"(","services":{}})");
    return std::move(m).value();
  };
  // "old" has to be stored and handed over before the lock is taken, or this append would run into
  // the lock itself.
  ASSERT_TRUE(testing::block_on(rt, engine->set_manifest(version("old"))));

  // A second connection to the same file stands in for the other process, since SQLite locks
  // between connections.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(engine->store()->path().c_str(), &db), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once. A plain BEGIN would take none until its first
  // statement, and the post would go through.
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Spawned and not awaited, so this thread can ask for the status while the append is still
  // waiting.
  auto posted = rt.spawn(engine->set_manifest(version("new")));
  std::this_thread::sleep_for(300ms);  // into the busy wait
  const auto status = testing::block_on(rt, engine->get_status());
  ASSERT_TRUE(status);
  // Checked after the status has arrived: had get_status queued behind the wait on the single
  // worker, the post would be finished by now.
  EXPECT_FALSE(posted.is_finished()) << "the status waited for the locked append";
  // The lock is still held here, so the post runs out its busy wait and fails. A ROLLBACK before
  // this line could let the append succeed.
  auto answer = std::move(posted).wait();
  ASSERT_EQ(sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  // There are two layers to the answer: whether the spawned task delivered a value at all, then
  // what set_manifest returned in it.
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_NE(answer->error().to_string().find("database is locked"), std::string::npos) << answer->error().to_string();
  const auto after = testing::block_on(rt, engine->get_status());
  ASSERT_TRUE(after);
  // The reconciler and the history must agree on "old". If they differed, a restart would switch
  // to another manifest than the one that ran.
  EXPECT_EQ(after->reconciler.manifest_version, "old");
  EXPECT_EQ(testing::block_on(rt, engine->get_manifest()).value()->version, "old");
}

// Both documents claim the source "elsewhere". The loader replaces that with the place it read
// from, which is where a later refresh looks.
TEST_F(OrchestratorTest, SourceIsTheFileOrUrlItCameFrom) {
  testing::HttpTestServer server;
  server.set("/m.json?k=1", testing::HttpReply::text(200, R"({"version":"u","services":{},"source":"elsewhere"})"));
  const auto path = dir_ / "m.json";
  testing::write_file(path, R"({"version":"f","services":{},"source":"elsewhere"})");
  auto engine = build();
  testing::LogCapture logs;

  auto from_file = run(engine->set_manifest_from_file(path.string()));
  ASSERT_TRUE(from_file) << from_file.error().to_string();
  EXPECT_EQ(from_file->source, path.string());
  auto from_url = run(engine->set_manifest_from_url(server.url("/m.json?k=1")));
  ASSERT_TRUE(from_url) << from_url.error().to_string();
  // The stored source keeps its query, because a refresh has to request the same URL again.
  EXPECT_EQ(from_url->source, server.url("/m.json?k=1"));
  // The query (a token, often) stays out of the log.
  EXPECT_TRUE(logs.find("Loading manifest from URL: " + server.url("/m.json") + " (timeout: 3s)"));
}

TEST_F(OrchestratorTest, HistoryEntryWithoutAppliedAtIsNotListed) {
  auto engine = build();
  ASSERT_TRUE(run(engine->set_manifest(parse(R"({"version":"a","services":{}})"))));
  // Entries written by another tool may lack the stamp.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(engine->store()->path().c_str(), &db), SQLITE_OK);
  // Waits up to five seconds for a lock held by the engine's own connection instead of failing at
  // once.
  sqlite3_busy_timeout(db, 5000);
  ASSERT_EQ(sqlite3_exec(db, R"(INSERT INTO kv VALUES ('manifest:b', '{"version":"b","services":{}}'))", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // The store still returns both rows, so it is the engine's list_manifests that drops the
  // unstamped one.
  EXPECT_EQ(engine->store()->list_manifests()->size(), 2u);
  auto listed = run(engine->list_manifests()).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].version, "a");
}

// The same document is posted three times. Overrides are merged when a manifest is posted, so
// setting or clearing them shows in the running manifest after the next post.
TEST_F(OrchestratorTest, OverridesWhileStoppedAreStoredAndAppliedWithTheNextManifest) {
  auto engine = build();
  ASSERT_TRUE(run(engine->set_manifest(parse(kManifest))));
  manifest::ServiceOverrides overrides;
  overrides.overrides["web"].env["MODE"] = "debug";
  // No service of the manifest is called "ghost". Its override is stored all the same and must not
  // make the next post fail.
  overrides.overrides["ghost"].args = {"-v"};
  ASSERT_TRUE(run(engine->set_service_overrides(overrides)));
  // Storing the overrides leaves the manifest that already runs as it was, so MODE is still
  // "prod".
  EXPECT_EQ(running(*engine)->services.at("web").config.binary()->env.at("MODE"), "prod");
  EXPECT_EQ(engine->get_service_overrides().value(), overrides);

  ASSERT_TRUE(run(engine->set_manifest(parse(kManifest))));
  EXPECT_EQ(running(*engine)->services.at("web").config.binary()->env.at("MODE"), "debug");
  // The history keeps the manifest without them.
  EXPECT_EQ(run(engine->get_manifest()).value()->services.at("web").config.binary()->env.at("MODE"), "prod");

  ASSERT_TRUE(run(engine->clear_service_overrides()));
  // The running manifest still carries "debug" from the previous post, so another post is needed
  // to see the effect of the clear.
  ASSERT_TRUE(run(engine->set_manifest(parse(kManifest))));
  EXPECT_EQ(running(*engine)->services.at("web").config.binary()->env.at("MODE"), "prod");
}

TEST_F(OrchestratorTest, RefreshFailuresNameTheirCause) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;  // manifest JSON put into the history first
    std::string error;
  };
  const Case cases[] = {
      {"empty history", std::nullopt, "Configuration error: No manifest currently loaded"},
      {"no source", R"({"version":"1","services":{}})",
       "Configuration error: Cannot refresh manifest: no source URL available"},
      // Not "https://" byte for byte: read as a file path.
      {"capital scheme", R"({"version":"1","services":{},"source":"HTTPS://example.invalid/m.json"})",
       "File system error at 'HTTPS://example.invalid/m.json': Failed to read manifest file: "},
  };
  for (const auto& c : cases) {
    // A directory of its own for each case: an entry stored by one would otherwise be the latest
    // manifest of the next.
    testing::TempDir dir;
    auto cfg = config();
    cfg.data_dir = dir / "data";
    auto engine = build(cfg);
    if (c.stored) {
      // Goes straight to the store, past the engine's loading paths, so the history holds exactly
      // the source given in the case.
      ASSERT_TRUE(engine->store()->append_manifest(parse(*c.stored)));
    }
    auto refreshed = run(engine->refresh_manifest());
    ASSERT_FALSE(refreshed) << c.name;
    // Compared by prefix, because the message for an unreadable file goes on with the reason after
    // the last colon.
    EXPECT_TRUE(refreshed.error().to_string().starts_with(c.error)) << c.name << ": " << refreshed.error().to_string();
    // Every attempt is stamped, failed ones too.
    EXPECT_TRUE(run(engine->get_status())->last_manifest_refresh_at.has_value()) << c.name;
  }
}

// The refresh gets no path. It takes the source of the latest history entry, which
// set_manifest_from_file recorded, and reads that file again.
TEST_F(OrchestratorTest, RefreshAppliesTheChangedFile) {
  const auto path = dir_ / "m.json";
  testing::write_file(path, R"({"version":"1","services":{}})");
  auto engine = build();
  ASSERT_TRUE(run(engine->set_manifest_from_file(path.string())));
  testing::write_file(path, R"({"version":"2","services":{}})");
  auto refreshed = run(engine->refresh_manifest());
  ASSERT_TRUE(refreshed) << refreshed.error().to_string();
  EXPECT_EQ(refreshed->version, "2");
  EXPECT_EQ(running(*engine)->version, "2");
  // The refreshed entry carries the path as well, so a further refresh can find the file.
  EXPECT_EQ(run(engine->get_manifest()).value()->source, path.string());
}

// A broken document at the source keeps the running manifest.
TEST_F(OrchestratorTest, RefreshOfABrokenDocumentKeepsTheRunningManifest) {
  const auto path = dir_ / "m.json";
  testing::write_file(path, R"({"version":"1","services":{}})");
  auto engine = build();
  ASSERT_TRUE(run(engine->set_manifest_from_file(path.string())));
  // The bracket is never closed, so the text is neither JSON nor YAML, and loading fails before
  // anything is rendered or stored.
  testing::write_file(path, "version: [unclosed");
  EXPECT_FALSE(run(engine->refresh_manifest()));
  EXPECT_EQ(running(*engine)->version, "1");
  // The failed refresh added no second entry and kept the first.
  EXPECT_EQ(run(engine->list_manifests())->size(), 1u);
}

}  // namespace
}  // namespace brindle::orchestrator
