// asset_probe and asset_http_server over the table of desktop/ui's build.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "assets/tools/dist_reader.hpp"
#include "support/background_program.hpp"
#include "support/run_harness.hpp"
#include "support/temp_dir.hpp"

namespace brindle::desktop::assets {
namespace {

namespace fs = std::filesystem;
using brindle::testing::BackgroundProgram;
using brindle::testing::read_file;
using brindle::testing::run_program;
using brindle::testing::TempDir;

// The build passes this path in as a macro. Expected sizes, bytes and keys are read from the
// directory at run time, so no generated file name is written into the tests.
const fs::path kUiDist = BRINDLE_UI_DIST;

// The key of the start page's module script: the main bundle.
std::string main_bundle_key() {
  // The first src attribute that points below /assets/ is taken; a page without one gives an empty
  // key.
  std::string page = read_file(kUiDist / "index.html");
  auto src = page.find("src=\"/assets/");
  if (src == std::string::npos) return {};
  // Five characters, src=" with its quote, are skipped so that the key begins at the slash:
  // src="/assets/m.js" gives /assets/m.js.
  src += 5;
  return page.substr(src, page.find('"', src) - src);
}

TEST(AssetProbeTest, TableMatchesTheBuildOutputItWasMadeFrom) {
  auto files = list_dist(kUiDist);
  ASSERT_TRUE(files) << files.error().to_string();
  // The probe reports its own table's entry count, while the expected count comes from a fresh
  // listing of the directory, so the two sides are found independently.
  auto run = run_program(BRINDLE_ASSET_PROBE, {"--verify", kUiDist.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, fmt::format("{} entries match {}\n", files->size(), kUiDist.string()));
}

TEST(AssetProbeTest, VerifyNamesEveryDifference) {
  TempDir dir;
  const fs::path dist = dir / "dist";
  // The edits below are made on a copy, because the other tests read kUiDist itself.
  fs::copy(kUiDist, dist, fs::copy_options::recursive);
  // One edit for each kind of difference: a file added, a file changed and, further down, a file
  // removed.
  brindle::testing::write_file(dist / "extra.txt", "not in the table");
  brindle::testing::write_file(dist / "index.html", "changed");
  auto bundle = main_bundle_key();
  // An empty key must stop the test here, since substr(1) on an empty string throws.
  ASSERT_FALSE(bundle.empty());
  // The key's leading slash is dropped because joining an absolute path would discard dist and
  // name a file at the root.
  fs::remove(dist / bundle.substr(1));

  auto run = run_program(BRINDLE_ASSET_PROBE, {"--verify", dist.string()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  // Each message is searched for by itself, which leaves their order open. The line break after
  // the key keeps a longer key from matching.
  EXPECT_NE(run.err.find("missing from the table: /extra.txt\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("differs from the build output: /index.html\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("not in the build output: " + bundle + "\n"), std::string::npos) << run.err;
}

TEST(AssetProbeTest, PathGetsItsKeyTypeAndSize) {
  const auto page_size = read_file(kUiDist / "index.html").size();
  struct Case {
    std::string path;
    std::string out;
  };
  // A path with no file of its own, such as /settings, gets the start page's entry. The size is
  // that of the plain file on disk.
  const Case cases[] = {
      {"/settings", fmt::format("/index.html text/html {}\n", page_size)},
      {"/", fmt::format("/index.html text/html {}\n", page_size)},
      {main_bundle_key(),
       fmt::format("{} text/javascript {}\n", main_bundle_key(), read_file(kUiDist / main_bundle_key().substr(1)).size())},
  };
  for (const auto& c : cases) {
    auto run = run_program(BRINDLE_ASSET_PROBE, {c.path});
    EXPECT_EQ(run.exit_code, 0) << c.path << run.err;
    EXPECT_EQ(run.out, c.out) << c.path;
  }
  // Without arguments the exit code is 2, which tells wrong usage from the 1 that --verify gives
  // for differences.
  EXPECT_EQ(run_program(BRINDLE_ASSET_PROBE, {}).exit_code, 2);
}

// One request on a connection of its own; everything the server sent until
// it closed.
std::string round_trip(int port, std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    // Every expected answer starts with "HTTP/1.1", so this text fails the comparison and shows
    // its cause in the output.
    return "connect failed";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[65536];
  // The loop ends when recv returns 0 at the close or -1 on an error. Longer answers are gathered
  // over several passes, and appending by length keeps zero bytes in a body.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

TEST(AssetHttpServerTest, AnswersFromTheTableWithItsContentTypeAndNoOtherHeader) {
  TempDir dir;
  // Port 0 lets the system choose a free port, so test runs side by side do not collide.
  BackgroundProgram server(BRINDLE_ASSET_HTTP_SERVER, {"--port", "0"}, dir.path(), "asset_http_server");
  // No request can be sent before this line arrives: it carries the chosen port, parsed below from
  // the text after the prefix.
  auto listening = server.wait_for_line("listening 127.0.0.1:");
  ASSERT_TRUE(listening) << server.err();
  const int port = std::stoi(*listening);
  const std::string page = read_file(kUiDist / "index.html");
  const std::string bundle = main_bundle_key();
  const std::string bundle_bytes = read_file(kUiDist / bundle.substr(1));
  struct Case {
    std::string request;
    std::string answer;
  };
  // Answers are compared whole, so one more header, such as Content-Length, would fail a case.
  // HEAD gets the same head as GET without the body. A query and the scheme and host of an
  // absolute address do not affect the lookup.
  const Case cases[] = {
      {"HEAD /settings HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n"},
      {"GET /settings HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n" + page},
      {"GET /?reload=1 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n" + page},
      {"GET http://localhost:4000/configure HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n" + page},
      {"GET " + bundle + " HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Type: text/javascript\r\n\r\n" + bundle_bytes},
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n\r\n"},
      {"nonsense\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_trip(port, c.request), c.answer) << c.request;
  }
}

}  // namespace
}  // namespace brindle::desktop::assets
