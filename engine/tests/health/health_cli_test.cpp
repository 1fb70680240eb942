// The health command of the harness: an instance marker and a check config in, a health record out.
#include <gtest/gtest.h>

#include <string>

#include "health_fixture.hpp"
#include "support/run_harness.hpp"
#include "support/temp_dir.hpp"

namespace brindle::health_test {
namespace {

std::string marker_json(std::uint16_t port, const std::string& stdout_path) {
  return R"({"service_name": "web", "service_type": "binary", "service_runtime_hash": "0f0f",
  "process": {"pid": 4242, "port": )" + std::to_string(port) + R"(, "binary_path": "/c/bin/web", "env": {},
    "args": [], "started_at": "2026-03-14T09:26:53Z", "stdout_path": ")" + stdout_path + R"(",
    "stderr_path": "/d/stderr.log"},
  "static_info": null,
  "health": {"status": "unhealthy", "status_reason": "x", "consecutive_failures": 2, "last_check": null, "next_check": null},
  "restart": {"count": 0, "last_restart": null, "next_eligible": null, "consecutive_failures": 0},
  "created_at": "2026-03-14T09:26:53Z", "updated_at": "2026-03-14T09:26:53Z"})";
}

TEST(HealthCli, ChecksTheInstanceOfAMarker) {
  testing::TempDir dir;
  HttpResponder server(204);
  testing::write_file(dir / "stdout.log", "booting\nREADY\n");
  testing::write_file(dir / "instance.json", marker_json(server.port(), (dir / "stdout.log").string()));
  struct Case {
    std::string config;
    std::string expect;  // a piece of the printed record
  };
  const Case cases[] = {
      {R"({"method": "http", "endpoint": "/health"})",
       R"("status":"unhealthy","status_reason":"Unexpected HTTP status: 204","consecutive_failures":3)"},
      {R"({"method": "http", "endpoint": "/health", "expected_status": [200, 204]})",
       R"("status":"healthy","consecutive_failures":0)"},
      {R"({"method": "logpattern", "pattern": "^READY$"})", R"("status":"healthy")"},
      {R"({"method": "exec", "command": []})", R"("status_reason":"No command configured")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    testing::write_file(dir / "check.json", c.config);
    auto run = testing::run_harness(
        {"health", "--instance", (dir / "instance.json").string(), "--config", (dir / "check.json").string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find(c.expect), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(R"("next_check":")"), std::string::npos) << run.out;
  }
}

TEST(HealthCli, AnUnreadableLogFails) {
  testing::TempDir dir;
  testing::write_file(dir / "stdout.log", "\xff\n");
  testing::write_file(dir / "instance.json", marker_json(1, (dir / "stdout.log").string()));
  testing::write_file(dir / "check.json", R"({"method": "logpattern", "pattern": "x"})");
  auto run = testing::run_harness(
      {"health", "--instance", (dir / "instance.json").string(), "--config", (dir / "check.json").string()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err.rfind("I/O error: ", 0), 0u) << run.err;
}

}  // namespace
}  // namespace brindle::health_test
