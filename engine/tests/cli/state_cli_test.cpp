// store, policy and reconciler-config through the harness binary.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "reconciler/state/marker.hpp"
#include "support/run_harness.hpp"
#include "support/temp_dir.hpp"
#include "utils/text/time.hpp"

namespace brindle {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBinaryMarker = R"({
  "service_name": "web",
  "service_type": "binary",
  "service_runtime_hash": "0f0f",
  "process": {"pid": 4242, "port": 8080, "binary_path": "/c/bin/web", "env": {"TOKEN": "s3cret"},
              "args": [], "started_at": "2026-03-14T09:26:53Z", "stdout_path": "/d/stdout.log",
              "stderr_path": "/d/stderr.log"},
  "static_info": null,
  "health": {"status": "unknown", "consecutive_failures": 0, "last_check": null, "next_check": null},
  "restart": {"count": 0, "last_restart": null, "next_eligible": null, "consecutive_failures": 0},
  "created_at": "2026-03-14T09:26:53Z",
  "updated_at": "2026-03-14T09:26:53Z"
})";

std::string replace(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class StateCliTest : public ::testing::Test {
 protected:
  std::string data() const { return (tmp / "data").string(); }
  fs::path marker_file(const std::string& dir) const { return tmp / "data" / "services" / dir / "instance.json"; }
  std::string input(std::string_view text) {
    auto path = tmp / ("input" + std::to_string(inputs_++) + ".json");
    testing::write_file(path, text);
    return path.string();
  }

  testing::TempDir tmp;

 private:
  int inputs_ = 0;
};

TEST_F(StateCliTest, SaveWritesAPrivateMarkerAndKeepsTheCallersTime) {
  auto run = testing::run_harness({"store", "save", "--data", data(), input(kBinaryMarker)});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out.rfind(R"({"caller_updated_at":"2026-03-14T09:26:53Z","saved_updated_at":")", 0), 0u) << run.out;

  struct stat st {};
  ASSERT_EQ(::stat(marker_file("web").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto text = testing::read_file(marker_file("web"));
  EXPECT_EQ(text.rfind("{\n  \"service_name\": \"web\",\n  \"service_type\": \"binary\",\n", 0), 0u) << text;
  EXPECT_EQ(text.back(), '}');
  auto marker = reconciler::marker_from_json(text);
  ASSERT_TRUE(marker);
  EXPECT_GT(marker->updated_at, *utils::parse_rfc3339("2026-03-14T09:26:53Z"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(marker_file("web").parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"instance.json"});
}

TEST_F(StateCliTest, SaveRefusesWithoutCreatingAnything) {
  auto run = testing::run_harness(
      {"store", "save", "--data", data(), input(replace(std::string(kBinaryMarker), R"("process": {)", R"("process": null, "x": {)"))});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "Manifest error: Invalid instance marker: Binary service missing process information\n");
  EXPECT_FALSE(fs::exists(tmp / "data" / "services" / "web"));

  run = testing::run_harness(
      {"store", "save", "--data", data(), input(replace(std::string(kBinaryMarker), R"("web")", R"("..")"))});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("File system error at '" + data() + "/services': "), std::string::npos) << run.err;
  EXPECT_TRUE(fs::is_empty(tmp / "data" / "services"));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "data"), fs::directory_iterator()), 1);
}

TEST_F(StateCliTest, ListRepairsCorruptAndMisplacedMarkers) {
  testing::write_file(marker_file("web"), "{");
  auto run = testing::run_harness({"store", "list", "--data", data()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "{}\n");
  const auto file = marker_file("web").string();
  EXPECT_NE(run.err.find("ERROR brindle::reconciler::store: Failed to load instance marker from " + file +
                         ": Serialization error: Failed to parse marker file " + file +
                         ": EOF while parsing an object at line 1 column 2. Skipping.\n"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(marker_file("web")));
  EXPECT_TRUE(fs::is_directory(marker_file("web").parent_path()));

  testing::write_file(marker_file("web"), replace(std::string(kBinaryMarker), R"("web")", R"("api")"));
  run = testing::run_harness({"store", "list", "--data", data()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("WARN brindle::reconciler::store: Service name mismatch in " + file +
                         ": expected 'web', found 'api'. Removing mismatched marker.\n"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(marker_file("web")));
}

TEST_F(StateCliTest, LoadAndDelete) {
  ASSERT_EQ(testing::run_harness({"store", "save", "--data", data(), input(kBinaryMarker)}).exit_code, 0);
  auto run = testing::run_harness({"store", "load", "--data", data(), "web"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out.rfind(R"({"service_name":"web","service_type":"binary",)", 0), 0u) << run.out;

  testing::write_file(marker_file("web").parent_path() / "stdout.log", "line\n");
  run = testing::run_harness({"store", "delete", "--data", data(), "web"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_FALSE(fs::exists(marker_file("web")));
  EXPECT_TRUE(fs::exists(marker_file("web").parent_path() / "stdout.log"));

  fs::remove(marker_file("web").parent_path() / "stdout.log");
  run = testing::run_harness({"store", "delete", "--data", data(), "web"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("INFO brindle::reconciler::store: Deleted instance marker for service: web\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(marker_file("web").parent_path()));

  run = testing::run_harness({"store", "load", "--data", data(), "web"});
  EXPECT_EQ(run.out, "null\n");
}

TEST_F(StateCliTest, Policy) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string log;
  };
  const Case cases[] = {
      {{"--mode", "never"}, "false", "DEBUG brindle::reconciler::policy: Restarts not allowed: mode=Never, attempts=0/3"},
      {{"--count", "2"}, "true", "INFO brindle::reconciler::policy: Service is eligible for restart"},
      {{"--count", "3"}, "false", "DEBUG brindle::reconciler::policy: Restarts not allowed: mode=Limited, attempts=3/3"},
      {{"--mode", "always", "--count", "1000"}, "true", "INFO brindle::reconciler::policy: Service is eligible for restart"},
      {{"--mode", "always", "--next-eligible", "2199-01-01T00:00:00.5Z"}, "false",
       "DEBUG brindle::reconciler::policy: Not eligible for restart until 2199-01-01 00:00:00.500 UTC"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--debug", "policy"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = testing::run_harness(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, c.out + "\n");
    EXPECT_EQ(run.err, c.log + "\n");
  }
}

TEST_F(StateCliTest, ReconcilerConfig) {
  const auto cache = (tmp / "cache").string();
  auto run = testing::run_harness({"reconciler-config", "--data", data(), "--cache", cache, "--max-parallel", "0"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "Configuration error: max_parallel_downloads must be greater than 0\n");
  EXPECT_FALSE(fs::exists(tmp / "data"));
  EXPECT_FALSE(fs::exists(tmp / "cache"));

  run = testing::run_harness({"reconciler-config", "--data", data(), "--cache", cache});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "\"ReconcilerConfig { reconcile_interval: \\\"5s\\\", data_dir: \\\"" + data() +
                         "\\\", cache_dir: \\\"" + cache +
                         "\\\", max_parallel_downloads: 3, forced_shutdown_timeout: \\\"30s\\\" }\"\n");
  EXPECT_TRUE(fs::is_empty(tmp / "data"));
  EXPECT_TRUE(fs::is_empty(tmp / "cache"));

  const auto file = (tmp / "file").string();
  testing::write_file(file, "");
  run = testing::run_harness({"reconciler-config", "--data", file, "--cache", cache});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "File system error at '" + file + "': Data directory is not writable: Not a directory (os error 20)\n");
}

}  // namespace
}  // namespace brindle
