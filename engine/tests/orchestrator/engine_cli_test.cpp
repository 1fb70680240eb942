// brindle-harness engine: each command a new process on one data directory,
// as the engine daemon and its restarts see it.
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "archive/archive_fixture.hpp"
#include "support/background_program.hpp"
#include "support/eventually.hpp"
#include "support/http_test_server.hpp"
#include "support/namespaces.hpp"
#include "support/run_harness.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child gets
// the test's own environment.
extern char** environ;

namespace brindle {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every command gets the same two directories under tmp_, so what one process leaves for the next
// goes through the files there. The tests therefore see what is really stored, not what an engine
// still holds in memory.
class EngineCli : public ::testing::Test {
 protected:
  // The directory options go between "engine" and the subcommand; the caller's arguments follow
  // them unchanged.
  std::vector<std::string> engine(std::vector<std::string> args) const {
    std::vector<std::string> all = {"engine", "--data", (tmp_ / "data").string(), "--cache", (tmp_ / "cache").string()};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  testing::HarnessRun harness(std::vector<std::string> args) const { return testing::run_harness(engine(std::move(args))); }
  testing::HarnessRun set_text(const std::string& text) const { return harness({"set-manifest", "--text", text}); }

  // (key, applied_at) of the stored manifests, as sqlite3 shows them.
  std::vector<std::pair<std::string, std::string>> stored() const {
    std::vector<std::pair<std::string, std::string>> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open((tmp_ / "data" / "brindle.db").c_str(), &db) != SQLITE_OK) return rows;
    sqlite3_stmt* stmt = nullptr;
    // Keys sort as text, so "manifest:v10" comes before "manifest:v2". Callers look rows up by key
    // and don't rely on their position.
    sqlite3_prepare_v2(db, "SELECT key, json_extract(value, '$.applied_at') FROM kv WHERE key LIKE 'manifest:%' ORDER BY key",
                       -1, &stmt, nullptr);
    // If the query could not be prepared, stmt is still null: the step then gives an error instead
    // of SQLITE_ROW, and the result is an empty list, which fails the caller's size check.
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // SQLite's text pointers last only until the next step, so both columns are copied into
      // strings here.
      rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                        reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
    }
    // The statement has to go before the connection: sqlite3_close refuses to close while one is
    // still open.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
  }

  testing::TempDir tmp_;
};

// The version is pasted in without escaping, so it must not hold quotes or backslashes.
std::string empty_manifest(const std::string& version) {
  return R"({"version":")" + version + R"(","services":{}})";
}

TEST_F(EngineCli, HistoryKeepsTheTenNewestAndReapplyingRestampsOne) {
  // Eleven versions against a limit of ten: v1 to v11 go in, and v1, the oldest, has to be the one
  // that drops out.
  for (int i = 1; i <= 11; ++i) {
    auto run = set_text(empty_manifest(fmt::format("v{}", i)));
    ASSERT_EQ(run.exit_code, 0) << run.err;
  }
  auto rows = stored();
  ASSERT_EQ(rows.size(), 10u);
  for (const auto& [key, at] : rows) EXPECT_NE(key, "manifest:v1");

  // Taken as a copy, because rows is assigned anew below and a reference into it would dangle.
  const auto before = std::find_if(rows.begin(), rows.end(), [](auto& r) { return r.first == "manifest:v5"; })->second;
  ASSERT_EQ(set_text(empty_manifest("v5")).exit_code, 0);
  rows = stored();
  const auto after = std::find_if(rows.begin(), rows.end(), [](auto& r) { return r.first == "manifest:v5"; })->second;
  EXPECT_GT(after, before);
  auto history = harness({"history"});
  // The history lists the newest first, so v5 moves from the middle to the front, ahead of v11.
  EXPECT_TRUE(history.out.starts_with(R"([{"version":"v5")")) << history.out;
}

TEST_F(EngineCli, InvalidManifestFailsWithItsTextAndLeavesTheHistory) {
  ASSERT_EQ(set_text(empty_manifest("good")).exit_code, 0);
  // The printed history is the reference for all cases: after each refused manifest a new process
  // must print exactly the same text, time stamps included.
  const auto before = harness({"history"}).out;
  struct Case {
    std::string text;
    std::string error;
  };
  // The third case shows that names must be unique, not just keys: "api" takes the name "web",
  // which the other service already has from its key. The fourth has a name that would lead out of
  // the services directory if it were used as a path.
  const Case cases[] = {
      {"{not json or yaml: [", "error"},
      {R"({"version":"bad","services":{"w":{"label":"W","source":"x","type":"binary"}}})",
       "Manifest error: Service 'w' of type 'binary' must have 'binary' field or variants"},
      {R"({"version":"bad","services":{"api":{"name":"web","label":"A","source":"x","type":"binary","binary":"b"},)"
       R"("web":{"label":"W","source":"x","type":"binary","binary":"b"}}})",
       "Manifest error: Duplicate service name 'web'"},
      {R"({"version":"bad","services":{"up":{"name":"..","label":"U","source":"x","type":"binary","binary":"b"}}})",
       R"(Manifest error: Invalid service name "..": must be a single path component)"},
  };
  for (const auto& c : cases) {
    auto run = set_text(c.text);
    EXPECT_EQ(run.exit_code, 1) << c.text;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    EXPECT_EQ(harness({"history"}).out, before) << c.text;
  }
}

TEST_F(EngineCli, ManifestSetAfterAResetOfDataIsThereForTheNextEngine) {
  ASSERT_EQ(set_text(empty_manifest("old")).exit_code, 0);
  auto reset = harness({"reset", "data"});
  ASSERT_EQ(reset.exit_code, 0) << reset.err;
  EXPECT_EQ(harness({"history"}).out, "[]\n");
  ASSERT_EQ(set_text(empty_manifest("new")).exit_code, 0);
  auto history = harness({"history"});
  EXPECT_TRUE(history.out.starts_with(R"([{"version":"new")")) << history.out;
  // The front of the list is not enough: an old entry that outlived the reset would stand behind
  // the new one.
  EXPECT_EQ(history.out.find("old"), std::string::npos);
}

TEST_F(EngineCli, NewEngineRestoresTheStoredManifestOnceAndRunsIt) {
  BRINDLE_RUN_IN_NAMESPACES();
  testing::HttpTestServer http;
  // The script prints one line and then turns into sleep by exec, so the service stays alive
  // without writing anything more to its log.
  http.set("/hello.tar.gz",
           testing::HttpReply::text(200, testing::build_archive(testing::Container::TarGz,
                                                                {testing::file("bin/server",
                                                                               "#!/bin/sh\necho up\nexec sleep 60\n",
                                                                               0755)})));
  // The health check runs "true", which succeeds at once, so the service is not restarted for bad
  // health during the test.
  const std::string manifest = R"({"version":"r1","services":{"hello":{"label":"Hello","source":")" +
                               http.url("/hello.tar.gz") +
                               R"(","type":"binary","binary":"bin/server","health_check":{"method":"exec","command":["true"]}}}})";
  // This process has ended before the engine starts, so the engine can know the manifest only from
  // the data directory.
  ASSERT_EQ(set_text(manifest).exit_code, 0);

  // Held until the service has printed, then stopped the way a user stops
  // it: a busy machine takes far longer than any fixed hold to get there.
  const auto log = tmp_ / "data" / "services" / "hello" / "stdout.log";
  testing::BackgroundProgram engine_run(
      BRINDLE_HARNESS_PATH, engine({"run", "--hold", "30m", "--reconcile-interval", "1s", "--ip-check-interval", "0s"}),
      tmp_.path(), "engine");
  ASSERT_TRUE(testing::eventually([&] { return testing::read_file(log) == "up\n"; }))
      << "awaited \"up\" in " << log << ", saw \"" << testing::read_file(log) << "\"; engine: " << engine_run.err();
  engine_run.signal(SIGTERM);
  ASSERT_EQ(engine_run.wait(), 0) << "awaited the engine's end after SIGTERM: " << engine_run.err();
  // Put into the same form as a finished harness run for the checks below; the exit code is the 0
  // asserted just above.
  const testing::HarnessRun run{0, engine_run.out(), engine_run.err()};
  auto count = [&](std::string_view needle) {
    std::size_t n = 0;
    for (auto at = run.err.find(needle); at != std::string::npos; at = run.err.find(needle, at + 1)) ++n;
    return n;
  };
  // With a cycle each second, a restoration repeated by the loop would show up as a higher count.
  EXPECT_EQ(count("Restoring manifest from history: version r1"), 1u) << run.err;
  EXPECT_EQ(count("Successfully restored manifest with 1 services"), 1u) << run.err;
  // Owner only, whatever the umask the engine inherited.
  struct Case {
    fs::path path;
    mode_t mode;
  };
  const Case modes[] = {{tmp_ / "data", 0700},
                        {tmp_ / "data" / "services" / "hello", 0700},
                        {tmp_ / "data" / "services" / "hello" / "stdout.log", 0600},
                        {tmp_ / "data" / "brindle.db", 0600},
                        {tmp_ / "cache" / "services" / "hello", 0700}};
  for (const auto& c : modes) {
    struct stat st {};
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0) << c.path;
    // st_mode also holds the file type, which the mask removes: a directory's 040700 becomes 0700.
    EXPECT_EQ(st.st_mode & 0777, c.mode) << c.path;
  }
  // run ends with stop: the service and its marker are gone.
  EXPECT_NE(run.out.find(R"({"stopped":true})"), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(tmp_ / "data" / "services" / "hello" / "instance.json"));
}

// A process of the harness that the test can signal.
struct Background {
  // Above zero only while there is a child still to be reaped; -1 before the start and again once
  // wait_for has collected it.
  pid_t pid = -1;

  static Background start(const std::vector<std::string>& args, const fs::path& out, const fs::path& err) {
    std::vector<std::string> all = {BRINDLE_HARNESS_PATH};
    all.insert(all.end(), args.begin(), args.end());
    // These pointers lead into the strings of `all`, which must stay alive and unchanged until the
    // spawn. The list ends with a null pointer, as exec requires.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    // The child's descriptors 1 and 2 are opened on the two files, so its output can be read while
    // it runs and after it was killed, with no pipe that could fill up and block it.
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Background b;
    posix_spawn(&b.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return b;
  }

  // The exit status, or none when it has not ended within `limit`.
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      // WNOHANG makes this return 0 at once while the child runs, so the loop can keep to its
      // limit.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        // Once reaped, the number may be given to another process; forgetting it keeps the
        // destructor from killing that one.
        pid = -1;
        // Death by a signal counts as 128 plus its number, as in a shell: a child ended by
        // SIGTERM, 15, gives 143 and so differs from a clean exit with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    // pid stays set, so the destructor still ends a child that overran the limit.
    return std::nullopt;
  }

  // A failed ASSERT leaves the test early, and this is what then ends the engine. SIGKILL can't be
  // ignored, so the wait that follows does not hang on a stubborn child.
  ~Background() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Looks at the last path component of files and directories at every depth.
bool any_below(const fs::path& dir, std::string_view needle) {
  std::error_code ec;
  // The engine changes this tree during the scan, and the tree may not exist yet. The error_code
  // forms end the scan instead of throwing; the result is then false, and a polling caller simply
  // tries again.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST_F(EngineCli, SigtermDuringADownloadEndsPromptlyAndLeavesNoPartialFiles) {
  testing::HttpTestServer http;
  testing::HttpReply stalled;
  stalled.generated_size = 4 * 1024 * 1024;
  // Longer than the 15 s and 10 s waits below together, so the download can't finish by itself
  // before the test has its answer.
  stalled.body_delay = 60s;  // the head arrives, the body does not
  http.set("/slow.tar.gz", stalled);
  const std::string manifest = R"({"version":"s1","services":{"slow":{"label":"Slow","source":")" +
                               http.url("/slow.tar.gz") + R"(","type":"binary","binary":"bin/server"}}})";
  ASSERT_EQ(set_text(manifest).exit_code, 0);

  auto run = Background::start(engine({"run", "--hold", "60s", "--reconcile-interval", "1s", "--ip-check-interval", "0s"}),
                               tmp_ / "out.txt", tmp_ / "err.txt");
  const auto cache = tmp_ / "cache";
  // A ".part-" file shows that the download has really begun. A signal sent before that would test
  // only an idle engine.
  const auto end = std::chrono::steady_clock::now() + 15s;
  while (!any_below(cache, ".part-") && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(any_below(cache, ".part-")) << testing::read_file(tmp_ / "err.txt");

  ::kill(run.pid, SIGTERM);
  // Well under the 60 s of both the hold and the stalled body, so an end within this limit comes
  // from the signal.
  auto status = run.wait_for(10s);
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM\n" << testing::read_file(tmp_ / "err.txt");
  EXPECT_EQ(*status, 0) << testing::read_file(tmp_ / "err.txt");
  EXPECT_FALSE(any_below(cache, ".part-"));
  // Nothing may have been unpacked either, as the archive never arrived whole.
  EXPECT_FALSE(any_below(cache, "extracted"));
}

}  // namespace
}  // namespace brindle
