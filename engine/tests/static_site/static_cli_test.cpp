// brindle-harness static serve: one process starts a static service, serves
// it until told to stop and stops it.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "archive/archive_fixture.hpp"
#include "support/background_program.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/http_test_server.hpp"
#include "support/namespaces.hpp"
#include "support/run_harness.hpp"
#include "support/temp_dir.hpp"

namespace brindle {
namespace {

using namespace std::chrono_literals;
using testing::Container;
using testing::lines_of;

TEST(StaticServeCli, ServesUntilToldThenStops) {
  // The service below listens on the fixed port 8090 rather than one picked by the system, so
  // whatever else holds that port would get in the way of this test.
  BRINDLE_RUN_IN_NAMESPACES();
  testing::TempDir tmp;
  testing::HttpTestServer http;
  http.set("/site.tar.gz", testing::HttpReply::text(200, testing::build_archive(Container::TarGz,
                                                                              {testing::file("index.html", "<h1>cli</h1>")})));
  // The JSON is joined from raw strings because the archive's URL is known only once the local
  // server runs. The root path "app" puts the site under /app/, and a non-empty runtime_config
  // makes /config.json answer.
  testing::write_file(tmp / "svc.json", R"({"name":"site","label":"Site","source":")" + http.url("/site.tar.gz") +
                                            R"(","type":"static","port":8090,"root_path":"app",)" +
                                            R"("runtime_config":{"apiUrl":"http://x"}})");
  // Served until the checks below are done, however long a busy machine takes.
  testing::BackgroundProgram serving(BRINDLE_HARNESS_PATH,
                                     {"static", "serve", "--data", (tmp / "data").string(), "--cache",
                                      (tmp / "cache").string(), "--hold", "30m", (tmp / "svc.json").string()},
                                     tmp.path(), "serve");
  testing::HttpAnswer page;
  // A status of 0 stands for no answer yet, so the poll ends at the first real one. The lambda
  // assigns page, which leaves that same answer for the checks below.
  EXPECT_TRUE(testing::eventually([&] { return (page = testing::http_request("http://127.0.0.1:8090/app/")).status != 0; }))
      << "awaited an answer on 8090: " << serving.err();
  EXPECT_EQ(page.status, 200) << page.error;
  EXPECT_EQ(page.body, "<h1>cli</h1>");
  EXPECT_EQ(testing::http_request("http://127.0.0.1:8090/config.json").body, R"({"apiUrl":"http://x"})");
  // After one answered request this connection stays open and idle. The stop must not wait for it
  // to leave, and must close it, as checked at the end.
  testing::RawConnection idle(8090);
  ASSERT_TRUE(idle.get("/app/"));

  serving.signal(SIGTERM);
  const auto exit_code = serving.wait();
  // A missing exit code becomes -1, which fails the check for 0 and prints what the program wrote.
  const testing::HarnessRun run{exit_code.value_or(-1), serving.out(), serving.err()};
  ASSERT_EQ(run.exit_code, 0) << "awaited the end after SIGTERM: " << run.out << run.err;
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  // The match stops where the value of extracted_path begins, since that path lies below this
  // run's temporary directory.
  EXPECT_NE(lines[0].find(R"("ok":true,"port":8090,"root_path":"app","extracted_path":")"), std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[1], R"({"stopped":true,"marker_removed":true})");
  EXPECT_TRUE(idle.closed_by_peer(1s));
  // A new connection must fail as well: closing the old ones while still listening would not count
  // as stopped.
  EXPECT_FALSE(testing::RawConnection(8090).connected());
}

TEST(StaticServeCli, RefusesABinaryService) {
  testing::TempDir tmp;
  testing::write_file(tmp / "svc.json", R"({"name":"b","label":"B","source":"http://127.0.0.1:9/b.tgz","type":"binary"})");
  const auto run = testing::run_harness({"static", "serve", "--data", (tmp / "data").string(), "--cache",
                                         (tmp / "cache").string(), (tmp / "svc.json").string()});
  // The run has to end by itself with 1 and give its reason on stderr; no signal is sent here.
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("not a static service"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace brindle
