// brindle-harness controller start: the attempts of one process while the
// archive downloads, then the child's output in its log.
#include <gtest/gtest.h>

#include <filesystem>

#include "archive/archive_fixture.hpp"
#include "support/eventually.hpp"
#include "support/http_test_server.hpp"
#include "support/run_harness.hpp"
#include "support/temp_dir.hpp"

namespace brindle {
namespace {

namespace fs = std::filesystem;
using testing::Container;
using testing::lines_of;

// Starts a service through the harness while a loopback server holds back its archive, and follows
// the attempts in the printed lines. The first attempt starts the download, later ones find it
// running, and one finally reports success. After that the test looks for the success message on
// stderr, and for the child's output and the marker under the data directory.
TEST(ControllerStartCli, RetriesUntilDownloadedThenLogsOutput) {
  testing::TempDir tmp;
  testing::HttpTestServer http;
  auto reply = testing::HttpReply::text(
      200, testing::build_archive(Container::TarGz, {testing::file("bin/server", "#!/bin/sh\nprintf 'a\\r\\nb'\n")}));
  // The 400ms delay spans several 100ms attempts, so at least one of them meets a download in
  // progress. The 1200 attempts allow about two minutes.
  reply.body_delay = std::chrono::milliseconds(400);
  http.set("/talk.tar.gz", reply);
  const std::string source = http.url("/talk.tar.gz");
  testing::write_file(tmp / "svc.json", R"({"name":"talk","label":"Talk","source":")" + source +
                                            R"(","type":"binary","binary":"bin/server"})");

  auto run = testing::run_harness({"controller", "start", "--data", (tmp / "data").string(), "--cache",
                                   (tmp / "cache").string(), "--attempts", "1200", "--every", "100ms", "--hold", "1s",
                                   (tmp / "svc.json").string()});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  auto lines = lines_of(run.out);
  ASSERT_GE(lines.size(), 3u) << run.out;
  EXPECT_NE(lines[0].find("Service 'talk' error: Download started in background"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("Service 'talk' error: Download in progress"), std::string::npos) << lines[1];
  // The successful answer is the last line but one.
  EXPECT_NE(lines[lines.size() - 2].find("\"ok\":true"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("Service 'talk' started successfully"), std::string::npos) << run.err;
  // The command and the harness both enable the console: each line once.
  auto started = run.err.find("Service 'talk' started successfully");
  EXPECT_EQ(run.err.find("Service 'talk' started successfully", started + 1), std::string::npos) << run.err;
  const auto log = tmp / "data" / "services" / "talk" / "stdout.log";
  // The script prints a, CR, LF, b with no final newline. The log drops the CR and ends the last
  // line. It is polled because the output may arrive late.
  EXPECT_TRUE(testing::eventually([&] { return testing::read_file(log) == "a\nb\n"; }))
      << "awaited \"a\\nb\\n\", saw \"" << testing::read_file(log) << "\"";
  EXPECT_TRUE(fs::exists(tmp / "data" / "services" / "talk" / "instance.json"));
}

}  // namespace
}  // namespace brindle
