// The exact bytes a static site sends, Date aside: status line, header
// names, their order and values, and bodies. A faster answer path must not
// change any of them, also when the answer is repeated from memory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <regex>

#include "reconciler/static_site/server.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/runtime.hpp"
#include "static_site/compressible_page.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "utils/http_server/compression.hpp"
#include "utils/http_server/server.hpp"

namespace brindle::reconciler {
namespace {

namespace fs = std::filesystem;
namespace http = utils::http_server;

// 2023-11-14T22:13:20Z: fixed, so that validators are too.
constexpr std::time_t kMtime = 1700000000;

// Adds numbered lines until the text reaches 1536 * 1024 = 1572864 bytes, so the size ends
// slightly above that. The result is the same on each call, which lets the expected length and
// body be computed by calling it again.
std::string large_file() {
  std::string data;
  for (int i = 0; data.size() < 1536 * 1024; ++i) data += "line " + std::to_string(i) + "\n";
  return data;
}

// The match starts at the line break before Date and stops short of the one after it, so the
// neighbouring headers stay properly separated. It is case-sensitive and expects exactly this
// spelling of the name.
std::string without_date(std::string head) { return std::regex_replace(head, std::regex("\r\nDate: [^\r]*"), ""); }

// Puts the site router straight on an HTTP server, without the controller, so that the bytes
// compared depend only on the router and the server. A test calls serve() once with its mode and
// then talks to server->port().
class WireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write("index.html", "<h1>home</h1>");
    write("main.js", "console.log('main');");
    write("big.html", big_html());
    write("docs/index.html", "<h1>docs</h1>");
    write("pre.js", "let plain = 1;");
    // The compressed neighbour deliberately holds a different text from pre.js. The decoded body
    // therefore tells whether this file was sent or pre.js was compressed on the fly.
    write("pre.js.br", http::brotli_compress("let precompressed = 'br';"));
    write("large.txt", large_file());
  }

  void TearDown() override {
    // The handle is empty when a test never got as far as spawning the server. Otherwise the task
    // is cancelled and waited for, because it still uses the server and the files that are
    // destroyed next.
    if (!serving) return;
    stop.cancel();
    (void)std::move(serving).wait();
  }

  void write(const std::string& rel, const std::string& content) {
    testing::write_file(tmp / "site" / rel, content);
    // Set after the write, which would otherwise leave the current time. The pair holds access and
    // modification time, each with zero nanoseconds, and the expected tags end in ".0".
    const timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
    ::utimensat(AT_FDCWD, (tmp / "site" / rel).c_str(), times, 0);
  }

  void serve(bool spa, manifest::StringMap config = {}) {
    // Port 0 lets the kernel choose a free port, so these tests need no fixed port and no
    // namespaces.
    auto bound = http::Server::bind(rt.executor(), "127.0.0.1", 0, static_site_router(tmp / "site", "/", spa, config));
    ASSERT_TRUE(bound) << bound.error().to_string();
    // The server is put in its final place before serve() is called on it, as the spawned task
    // goes on working with that object.
    server.emplace(std::move(bound).value());
    serving = rt.spawn(server->serve(stop.wait()));
  }

  // Members are destroyed in reverse order, so the handle and the server go before the token and
  // the runtime, and the directory goes last. Keep that order when adding a member.
  testing::TempDir tmp;
  runtime::Runtime rt{runtime::RuntimeOptions{2, 2}};
  runtime::CancelToken stop;
  std::optional<http::Server> server;
  runtime::TaskHandle<error::Expected<void, error::IoError>> serving;
};

struct Case {
  std::string request;  // the whole request text
  std::string head;     // the answer's head without Date, up to the blank line
  std::string body;     // decoded as the content encoding says
  // Set for HEAD: the head announces Content-Length: 20 but no bytes follow, and the reader must
  // not wait for them.
  bool bodyless = false;
};

void expect_answers(std::uint16_t port, const std::vector<Case>& cases) {
  // Twice on one connection: the second answer may come from memory.
  testing::RawConnection conn(port);
  ASSERT_TRUE(conn.connected());
  // The whole list is replayed, so a repeated request comes after all the others have been
  // answered. Every case must leave the connection open, which is why the HTTP/1.0 one asks for
  // keep-alive and the closing one is tested apart.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.request + " round " + std::to_string(round));
      ASSERT_TRUE(conn.send(c.request));
      auto answer = conn.read_response(std::chrono::seconds(10), c.bodyless);
      ASSERT_TRUE(answer);
      const auto end = answer->find("\r\n\r\n");
      ASSERT_NE(end, std::string::npos);
      // The blank line stays part of the head, so each expected head ends in "\r\n\r\n".
      const std::string head = without_date(answer->substr(0, end + 4));
      std::string body = answer->substr(end + 4);
      // Only the body is decoded. Content-Length in the head is compared as sent, so it is the
      // compressed size.
      if (head.find("content-encoding: gzip") != std::string::npos) body = testing::gunzip(body);
      if (head.find("content-encoding: br") != std::string::npos) body = testing::unbrotli(body);
      EXPECT_EQ(head, c.head);
      EXPECT_EQ(body, c.body);
    }
  }
}

// The extra text must consist of whole header lines, each with its own line end, since only the
// final blank line is added here.
std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

TEST_F(WireTest, DirectoryServiceAnswersAreExact) {
  serve(false, {{"k", "v"}});
  // The tag is the size and the modification time in hex: 0x14 is 20, the length of main.js, and
  // 0x6553f100 is 1700000000, which is kMtime. In the same way 82e below is 2094 for big.html, and
  // 1d is 29, the size of pre.js.br and not of pre.js.
  const std::string etag = "W/\"14-6553f100.0\"";
  // Shared by the 200, 206, 304 and HEAD answers for main.js, which must all describe the same
  // file state. The range 0-6 includes both ends, hence 7 bytes, "console".
  const std::string validators = "etag: " + etag + "\r\nlast-modified: Tue, 14 Nov 2023 22:13:20 GMT\r\n";
  // The compression cases hang together. With br at 0.5 and gzip at 0.1 the higher weight wins.
  // Without Accept-Encoding big.html goes out plain but still carries vary, as its answer depends
  // on that header. The 20 bytes of main.js carry no vary, and large.txt is sent plain and without
  // vary although gzip was offered. The cache-control line is there on redirects and errors too.
  const std::vector<Case> cases = {
      {get("/main.js"),
       "HTTP/1.1 200 OK\r\n" + validators +
           "content-type: text/javascript; charset=utf-8\r\naccept-ranges: bytes\r\n"
           "cache-control: public, max-age=31536000, immutable\r\nContent-Length: 20\r\n\r\n",
       "console.log('main');"},
      {get("/big.html", "Accept-Encoding: gzip\r\n"),
       "HTTP/1.1 200 OK\r\netag: W/\"82e-6553f100.0\"\r\nlast-modified: Tue, 14 Nov 2023 22:13:20 GMT\r\n"
       "content-type: text/html; charset=utf-8\r\naccept-ranges: bytes\r\n"
       "cache-control: public, max-age=31536000, immutable\r\nvary: accept-encoding\r\ncontent-encoding: gzip\r\n"
       "Content-Length: " + std::to_string(http::gzip_compress(big_html()).size()) + "\r\n\r\n",
       big_html()},
      {get("/big.html", "Accept-Encoding: br;q=0.5, gzip;q=0.1\r\n"),
       "HTTP/1.1 200 OK\r\netag: W/\"82e-6553f100.0\"\r\nlast-modified: Tue, 14 Nov 2023 22:13:20 GMT\r\n"
       "content-type: text/html; charset=utf-8\r\naccept-ranges: bytes\r\n"
       "cache-control: public, max-age=31536000, immutable\r\nvary: accept-encoding\r\ncontent-encoding: br\r\n"
       "Content-Length: " + std::to_string(http::brotli_compress(big_html()).size()) + "\r\n\r\n",
       big_html()},
      {get("/big.html"),
       "HTTP/1.1 200 OK\r\netag: W/\"82e-6553f100.0\"\r\nlast-modified: Tue, 14 Nov 2023 22:13:20 GMT\r\n"
       "content-type: text/html; charset=utf-8\r\naccept-ranges: bytes\r\n"
       "cache-control: public, max-age=31536000, immutable\r\nvary: accept-encoding\r\nContent-Length: 2094\r\n\r\n",
       big_html()},
      {get("/pre.js", "Accept-Encoding: br\r\n"),
       "HTTP/1.1 200 OK\r\netag: W/\"1d-6553f100.0\"\r\nlast-modified: Tue, 14 Nov 2023 22:13:20 GMT\r\n"
       "vary: accept-encoding\r\ncontent-type: text/javascript; charset=utf-8\r\ncontent-encoding: br\r\n"
       "cache-control: public, max-age=31536000, immutable\r\nContent-Length: 29\r\n\r\n",
       "let precompressed = 'br';"},
      {get("/main.js", "If-None-Match: " + etag + "\r\n"),
       "HTTP/1.1 304 Not Modified\r\n" + validators + "cache-control: public, max-age=31536000, immutable\r\n\r\n",
       ""},
      {get("/main.js", "Range: bytes=0-6\r\n"),
       "HTTP/1.1 206 Partial Content\r\n" + validators +
           "content-type: text/javascript; charset=utf-8\r\naccept-ranges: bytes\r\n"
           "content-range: bytes 0-6/20\r\ncache-control: public, max-age=31536000, immutable\r\n"
           "Content-Length: 7\r\n\r\n",
       "console"},
      {"HEAD /main.js HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + validators +
           "content-type: text/javascript; charset=utf-8\r\naccept-ranges: bytes\r\n"
           "cache-control: public, max-age=31536000, immutable\r\nContent-Length: 20\r\n\r\n",
       "", true},
      {get("/docs"),
       "HTTP/1.1 301 Moved Permanently\r\nlocation: docs/\r\ncache-control: public, max-age=31536000, immutable\r\n"
       "Content-Length: 0\r\n\r\n",
       ""},
      {get("/nothing"),
       "HTTP/1.1 404 Not Found\r\ncache-control: public, max-age=31536000, immutable\r\nContent-Length: 0\r\n\r\n", ""},
      {"POST /main.js HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nallow: GET, HEAD\r\ncache-control: public, max-age=31536000, immutable\r\n"
       "Content-Length: 0\r\n\r\n",
       ""},
      {get("/config.json"),
       "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncache-control: public, max-age=31536000, immutable\r\n"
       "Content-Length: 9\r\n\r\n",
       "{\"k\":\"v\"}"},
      {get("/large.txt", "Accept-Encoding: gzip\r\n"),
       "HTTP/1.1 200 OK\r\netag: W/\"" + fmt::format("{:x}", large_file().size()) +
           "-6553f100.0\"\r\nlast-modified: Tue, 14 Nov 2023 22:13:20 GMT\r\n"
           "content-type: text/plain; charset=utf-8\r\naccept-ranges: bytes\r\n"
           "cache-control: public, max-age=31536000, immutable\r\nContent-Length: " +
           std::to_string(large_file().size()) + "\r\n\r\n",
       large_file()},
      {"GET /main.js HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + validators +
           "content-type: text/javascript; charset=utf-8\r\naccept-ranges: bytes\r\n"
           "cache-control: public, max-age=31536000, immutable\r\nConnection: keep-alive\r\nContent-Length: 20\r\n\r\n",
       "console.log('main');"},
  };
  expect_answers(server->port(), cases);

  // Needs a connection of its own because the server is asked to close it after the answer. The
  // Connection line is expected just before Content-Length, the same place keep-alive takes in the
  // HTTP/1.0 case.
  testing::RawConnection last(server->port());
  ASSERT_TRUE(last.send(get("/main.js", "Connection: close\r\n")));
  auto closing = last.read_response();
  ASSERT_TRUE(closing);
  // Head and body are compared as one string here, which works because main.js is sent
  // uncompressed.
  EXPECT_EQ(without_date(*closing), "HTTP/1.1 200 OK\r\n" + validators +
                                        "content-type: text/javascript; charset=utf-8\r\naccept-ranges: bytes\r\n"
                                        "cache-control: public, max-age=31536000, immutable\r\n"
                                        "Connection: close\r\nContent-Length: 20\r\n\r\nconsole.log('main');");
}

TEST_F(WireTest, SinglePageAnswersAreExact) {
  serve(true);
  // This mode answers differently from the directory one: no etag, last-modified or accept-ranges,
  // and main.js is application/javascript instead of text/javascript. An unknown route gets the 13
  // bytes of index.html, while /docs/ still finds its own index page. Compression of big.html
  // works as before, with the same vary line.
  const std::vector<Case> cases = {
      {get("/deep/route"),
       "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\n"
       "cache-control: public, max-age=31536000, immutable\r\nContent-Length: 13\r\n\r\n",
       "<h1>home</h1>"},
      {get("/main.js"),
       "HTTP/1.1 200 OK\r\ncontent-type: application/javascript\r\n"
       "cache-control: public, max-age=31536000, immutable\r\nContent-Length: 20\r\n\r\n",
       "console.log('main');"},
      {get("/big.html", "Accept-Encoding: gzip\r\n"),
       "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\n"
       "cache-control: public, max-age=31536000, immutable\r\nvary: accept-encoding\r\ncontent-encoding: gzip\r\n"
       "Content-Length: " + std::to_string(http::gzip_compress(big_html()).size()) + "\r\n\r\n",
       big_html()},
      {get("/docs/"),
       "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\n"
       "cache-control: public, max-age=31536000, immutable\r\nContent-Length: 13\r\n\r\n",
       "<h1>docs</h1>"},
  };
  expect_answers(server->port(), cases);
}

}  // namespace
}  // namespace brindle::reconciler
