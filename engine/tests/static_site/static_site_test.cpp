// A static site's whole router behind a real server on loopback: mounting,
// /config.json, both file services, compression, validators and ranges,
// Cache-Control, and that nothing outside the tree is ever served.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

#include "reconciler/static_site/files.hpp"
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
using testing::HttpAnswer;

const std::string kIndex = "<h1>home</h1>";
// Exactly 20 bytes long. The range, Content-Range and Content-Length values expected further down
// are worked out from that length, so a change here changes them too.
const std::string kMainJs = "console.log('main');";
const std::string kDocsIndex = "<h1>docs</h1>";

// Writes a fresh site for each test and serves it on a loopback port. A test calls serve() first,
// then get(); serve() may be called again to change the mount, the mode or the limits, or to start
// with an empty cache.
class SiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write("index.html", kIndex);
    write("main.js", kMainJs);
    write("style.css", "body{}");
    write("docs/index.html", kDocsIndex);
    write("docs/guide.txt", "guide");
    write("page.HTML", "<p>upper</p>");
    write("page.htm", "<p>htm</p>");
    write("big.html", big_html());
    // Far below the size from which answers are compressed, as the counterpart to big.html above.
    write("tiny.html", "<p>t</p>");
    // The plain, gzip and Brotli forms hold different texts on purpose, so that the decoded body
    // shows which of the three files was sent.
    write("pre.js", "let plain = 1;");
    write("pre.js.gz", http::gzip_compress("let precompressed = 'gz';"));
    write("pre.js.br", http::brotli_compress("let precompressed = 'br';"));
    // The percent sign is part of the name on disk. This tells a service that decodes the request
    // path from one that looks it up as sent.
    write("my%20file.txt", "literal");
    // Competes with the runtime configuration for the same path, and the body shows which one
    // answered.
    write("config.json", "{\"from\":\"file\"}");
    // One link stays inside the tree; the next two, to a file and to a directory, lead out of it.
    fs::create_symlink("main.js", site() / "inner-link.js");
    fs::create_symlink("/etc/passwd", site() / "passwd");
    fs::create_symlink("/etc", site() / "etc");
  }

  // The serving task has to end before the members are destroyed, because it runs on the server
  // and the runtime held here.
  void TearDown() override { stop_serving(); }

  fs::path site() const { return tmp / "site"; }
  void write(const std::string& rel, const std::string& content) { testing::write_file(site() / rel, content); }

  // Replaces a server that is already running. Port 0 lets the system choose a free port, which
  // get() then reads from the server. Each call builds a new router and with it a new cache.
  void serve(std::string root_path, bool spa, manifest::StringMap config = {}, SiteCacheLimits limits = {}) {
    stop_serving();
    auto bound = http::Server::bind(rt.executor(), "127.0.0.1", 0,
                                    static_site_router(site(), root_path, spa, config, limits));
    ASSERT_TRUE(bound) << bound.error().to_string();
    // The server is moved into the member before its task starts, so that the task runs on an
    // object that stays in place until stop_serving() has waited for it.
    server.emplace(std::move(bound).value());
    // stop_serving() may have cancelled the old token, and a server started with that one would be
    // told to stop at once.
    stop = runtime::CancelToken();
    serving = rt.spawn(server->serve(stop.wait()));
  }

  // Does nothing when no server runs, so both serve() and TearDown() can call it freely.
  // Cancelling only asks for the stop; the wait makes sure the task is over. The handle is then
  // cleared, so that a second call returns early.
  void stop_serving() {
    if (!serving) return;
    stop.cancel();
    (void)std::move(serving).wait();
    serving = {};
  }

  HttpAnswer get(const std::string& target, std::vector<std::string> headers = {}, std::string method = "GET") {
    return testing::http_request(testing::loopback_url(server->port(), target),
                                 {.method = std::move(method), .headers = std::move(headers), .body = {}});
  }

  // Declared first and so destroyed last: the directory outlives the runtime and the server that
  // read from it.
  testing::TempDir tmp;
  runtime::Runtime rt{runtime::RuntimeOptions{2, 2}};
  runtime::CancelToken stop;
  std::optional<http::Server> server;
  runtime::TaskHandle<error::Expected<void, error::IoError>> serving;
};

TEST_F(SiteTest, RootPathsMountTheSite) {
  struct Case {
    std::string root_path;
    std::string target;
    long status;
    std::string body;
  };
  // "/application" begins with the same letters as the mount "/app" but is not below it, so it
  // gets 404. "/app" without its slash answers the index directly, unlike a directory further
  // down, which the directory service redirects.
  const Case cases[] = {
      {"/", "/", 200, kIndex},
      {".", "/", 200, kIndex},
      {"./", "/", 200, kIndex},
      {"", "/", 200, kIndex},
      {"/", "/main.js", 200, kMainJs},
      {"app", "/app", 200, kIndex},
      {"app", "/app/", 200, kIndex},
      {"app", "/app/main.js", 200, kMainJs},
      {"app", "/app/docs/", 200, kDocsIndex},
      {"/app", "/app/main.js", 200, kMainJs},
      {"app", "/main.js", 404, ""},
      {"app", "/", 404, ""},
      {"app", "/application", 404, ""},
  };
  for (bool spa : {false, true}) {
    for (const auto& c : cases) {
      if (spa && c.status == 404) continue;  // outside the mount: the same router 404
      SCOPED_TRACE(c.root_path + " " + c.target + (spa ? " spa" : ""));
      serve(c.root_path, spa);
      const HttpAnswer a = get(c.target);
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.body, c.body);
    }
  }
  // The two services answer the same bodies above, so the content type shows that the flag really
  // picks between them: each has its own type for ".js".
  serve("app", false);
  EXPECT_EQ(get("/app/main.js").header("content-type"), "text/javascript; charset=utf-8");
  serve("app", true);
  EXPECT_EQ(get("/main.js").status, 404);
  EXPECT_EQ(get("/app/main.js").header("content-type"), "application/javascript");
}

TEST_F(SiteTest, ConfigJsonAnswersTheRuntimeConfigurationAtTheServerRoot) {
  serve("docs", false, {{"apiUrl", "http://x"}});
  // The query takes no part in matching the path, so a cache-busting suffix still gets the
  // configuration.
  for (const std::string target : {"/config.json", "/config.json?v=2"}) {
    const HttpAnswer a = get(target);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("content-type"), "application/json");
    EXPECT_EQ(a.body, R"({"apiUrl":"http://x"})");
  }
  // The site's own config.json stays reachable below the mount; only the path at the server root
  // is taken.
  EXPECT_EQ(get("/docs/config.json").body, "{\"from\":\"file\"}");
  // Every value is a JSON string, escaped.
  serve("/", true, {{"a", "1"}, {"quote", "say \"hi\""}});
  const HttpAnswer two = get("/config.json");
  // The order of the map's keys is not fixed, so both orders are accepted.
  EXPECT_TRUE(two.body == R"({"a":"1","quote":"say \"hi\""})" || two.body == R"({"quote":"say \"hi\"","a":"1"})")
      << two.body;
}

// An empty configuration adds no route, so the path goes to the file service: the file while it
// exists, then that service's usual answer for a missing path, 404 or the index.
TEST_F(SiteTest, WithoutRuntimeConfigConfigJsonIsAnOrdinaryPath) {
  for (bool spa : {false, true}) {
    serve("/", spa);
    EXPECT_EQ(get("/config.json").body, "{\"from\":\"file\"}");
  }
  fs::remove(site() / "config.json");
  serve("/", false);
  EXPECT_EQ(get("/config.json").status, 404);
  serve("/", true);
  const HttpAnswer spa = get("/config.json");
  EXPECT_EQ(spa.status, 200);
  EXPECT_EQ(spa.body, kIndex);
}

TEST_F(SiteTest, EveryAnswerCarriesTheYearLongCacheControl) {
  struct Case {
    bool spa;
    std::string target;
    std::vector<std::string> headers;
    long status;
  };
  const Case cases[] = {
      {false, "/main.js", {}, 200},
      {false, "/nothing", {}, 404},
      {false, "/docs", {}, 301},
      {false, "/big.html", {"Accept-Encoding: gzip"}, 200},
      {false, "/config.json", {}, 200},
      {false, "/outside", {}, 404},  // the router's own 404
      {true, "/deep/route", {}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Mounting at "app" puts "/outside" beyond the site, so the answer comes from the router and
    // not from a file service. The non-empty configuration makes /config.json a route of its own,
    // which must carry the header too.
    serve(c.target == "/outside" ? "app" : "/", c.spa, {{"k", "v"}});
    const HttpAnswer a = get(c.target, c.headers);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("cache-control"), "public, max-age=31536000, immutable");
  }
  // Without an index the single-page service has nothing to fall back on, which is how it comes to
  // answer 404.
  fs::remove(site() / "index.html");
  serve("/", true);
  const HttpAnswer missing = get("/deep/route");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("cache-control"), "public, max-age=31536000, immutable");
}

TEST_F(SiteTest, SinglePageServiceAnswersTheIndexForWhatNamesNothing) {
  serve("/", true);
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    std::string type;
  };
  // A fallback takes its type from the index and not from the requested name, so "/missing.js" is
  // text/html. "/docs" answers its index without a redirect. Dot segments are not resolved:
  // "/docs/../main.js" names nothing here, though main.js exists. The method is not looked at, so
  // POST and DELETE are answered like GET.
  const Case cases[] = {
      {"GET", "/settings/profile", kIndex, "text/html; charset=utf-8"},
      {"GET", "/missing.js", kIndex, "text/html; charset=utf-8"},
      {"GET", "/", kIndex, "text/html; charset=utf-8"},
      {"GET", "/docs", kDocsIndex, "text/html; charset=utf-8"},
      {"GET", "/docs/", kDocsIndex, "text/html; charset=utf-8"},
      {"GET", "/main.js?cache=1", kMainJs, "application/javascript"},
      {"GET", "/style.css", "body{}", "text/css"},
      {"GET", "/docs/guide.txt", "guide", "text/plain"},
      {"GET", "/page.HTML", "<p>upper</p>", "application/octet-stream"},
      {"GET", "/page.htm", "<p>htm</p>", "application/octet-stream"},
      {"GET", "/my%20file.txt", "literal", "text/plain"},  // looked up as sent
      {"GET", "/docs/../main.js", kIndex, "text/html; charset=utf-8"},
      {"GET", "//main.js", kMainJs, "application/javascript"},
      {"POST", "/main.js", kMainJs, "application/javascript"},
      {"DELETE", "/anything", kIndex, "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const HttpAnswer a = get(c.target, {}, c.method);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.header("content-type"), c.type);
  }
  // No validators and no ranges in this mode.
  const HttpAnswer ranged = get("/main.js", {"Range: bytes=0-3"});
  // The Range header is ignored, not refused: the full body comes with 200, not 206 or 416.
  EXPECT_EQ(ranged.status, 200);
  EXPECT_EQ(ranged.body, kMainJs);
  EXPECT_FALSE(ranged.header("etag"));
  EXPECT_FALSE(ranged.header("last-modified"));
}

TEST_F(SiteTest, SinglePageServiceWithoutAnIndexAnswersNotFound) {
  fs::remove(site() / "index.html");
  // The length of 12 is the two invalid bytes plus the ten characters after them. A directory
  // index that is not valid UTF-8 counts as absent, and with the site's index gone too, "/docs/"
  // ends in 404.
  write("docs/index.html", std::string("\xff\xfe not utf-8", 12));
  serve("/", true);
  for (const std::string target : {"/", "/deep/route", "/docs/", "/missing.js"}) {
    SCOPED_TRACE(target);
    const HttpAnswer a = get(target);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "Not found");
    EXPECT_EQ(a.header("content-type"), "text/plain; charset=utf-8");
  }
  // Only the fallback is lost; a file that exists is served as before.
  EXPECT_EQ(get("/main.js").body, kMainJs);
}

TEST_F(SiteTest, CompressesWhatTheClientAccepts) {
  for (bool spa : {false, true}) {
    SCOPED_TRACE(spa ? "spa" : "directory");
    serve("/", spa);
    const HttpAnswer gz = get("/big.html", {"Accept-Encoding: gzip"});
    EXPECT_EQ(gz.header("content-encoding"), "gzip");
    // The size is compared as well as the header, since a body sent as it is under a gzip header
    // would be wrong in another way.
    EXPECT_LT(gz.body.size(), big_html().size());
    EXPECT_EQ(testing::gunzip(gz.body), big_html());
    const HttpAnswer br = get("/big.html", {"Accept-Encoding: br"});
    EXPECT_EQ(br.header("content-encoding"), "br");
    EXPECT_EQ(testing::unbrotli(br.body), big_html());
    // The client accepts both encodings here, so the missing header is due to the size of the file
    // alone.
    const HttpAnswer tiny = get("/tiny.html", {"Accept-Encoding: gzip, br"});
    EXPECT_FALSE(tiny.header("content-encoding"));
    EXPECT_EQ(tiny.body, "<p>t</p>");
    const HttpAnswer plain = get("/big.html");
    EXPECT_FALSE(plain.header("content-encoding"));
    EXPECT_EQ(plain.body, big_html());
  }
}

TEST_F(SiteTest, PrecompressedSiblingsAreSentWithTheirEncoding) {
  serve("/", false);
  struct Case {
    std::string accept;
    std::optional<std::string> encoding;
    std::string decoded;
  };
  // With both encodings accepted and no weights given, Brotli wins.
  const Case cases[] = {
      {"gzip", "gzip", "let precompressed = 'gz';"},
      {"br", "br", "let precompressed = 'br';"},
      {"gzip, br", "br", "let precompressed = 'br';"},
      {"identity", std::nullopt, "let plain = 1;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    const HttpAnswer a = get("/pre.js", {"Accept-Encoding: " + c.accept});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("content-encoding"), c.encoding);
    EXPECT_EQ(a.header("content-type"), "text/javascript; charset=utf-8");
    // Vary is expected on the identity answer too: a shared cache that stored it without Vary
    // could hand it to clients that should get another form.
    EXPECT_EQ(a.header("vary"), "accept-encoding");
    const std::string body = !c.encoding ? a.body : *c.encoding == "gzip" ? testing::gunzip(a.body)
                                                                         : testing::unbrotli(a.body);
    EXPECT_EQ(body, c.decoded);
  }
  // Only a Brotli sibling, and a client that takes gzip alone: the layer
  // compresses the file itself, and says once that the answer varies.
  write("app.css", big_html());
  // The text differs from app.css, so if this sibling were sent by mistake, the decoded body would
  // show it.
  write("app.css.br", http::brotli_compress("unused"));
  const HttpAnswer gz = get("/app.css", {"Accept-Encoding: gzip"});
  EXPECT_EQ(gz.header("content-encoding"), "gzip");
  EXPECT_EQ(testing::gunzip(gz.body), big_html());
  // Two layers could each add the header, and looking it up by name would not reveal a second one,
  // so the full list is counted.
  EXPECT_EQ(std::count_if(gz.headers.begin(), gz.headers.end(), [](const auto& h) { return h.first == "vary"; }), 1);
}

TEST_F(SiteTest, DirectoryServiceValidatorsRangesRedirectsAndMethods) {
  serve("app", false);
  const HttpAnswer first = get("/app/main.js");
  // These have to be assertions that end the test, because the table below dereferences both
  // values.
  ASSERT_TRUE(first.header("etag"));
  ASSERT_TRUE(first.header("last-modified"));
  EXPECT_EQ(first.header("accept-ranges"), "bytes");

  struct Case {
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    long status;
    std::string body;
    std::string header_name;
    std::string header_value;
  };
  // A suffix range of 3 in 20 bytes covers 17 to 19, while a start at 50 lies past the end and
  // gives 416 with the size alone. A stale If-Range or a list of ranges gives the whole file. The
  // redirect is relative: "docs/" seen from /app/docs leads to /app/docs/, with the query kept.
  // Decoding happens once, so "%2520" becomes "%20", which is the literal name on disk.
  const Case cases[] = {
      {"GET", "/app/main.js", {"If-None-Match: " + *first.header("etag")}, 304, "", "etag", *first.header("etag")},
      {"GET", "/app/main.js", {"If-None-Match: \"other\", " + *first.header("etag")}, 304, "", "", ""},
      {"GET", "/app/main.js", {"If-None-Match: \"other\""}, 200, kMainJs, "", ""},
      {"GET", "/app/main.js", {"If-Modified-Since: " + *first.header("last-modified")}, 304, "", "", ""},
      {"GET", "/app/main.js", {"If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT"}, 200, kMainJs, "", ""},
      {"GET", "/app/main.js", {"Range: bytes=0-6"}, 206, "console", "content-range", "bytes 0-6/20"},
      {"GET", "/app/main.js", {"Range: bytes=-3"}, 206, "');", "content-range", "bytes 17-19/20"},
      {"GET", "/app/main.js", {"Range: bytes=50-"}, 416, "", "content-range", "bytes */20"},
      {"GET", "/app/main.js", {"Range: bytes=0-1", "If-Range: \"stale\""}, 200, kMainJs, "", ""},
      {"GET", "/app/main.js", {"Range: bytes=0-1,4-5"}, 200, kMainJs, "", ""},
      {"GET", "/app/docs", {}, 301, "", "location", "docs/"},
      {"GET", "/app/docs?x=1", {}, 301, "", "location", "docs/?x=1"},
      {"GET", "/app/docs/", {}, 200, kDocsIndex, "", ""},
      {"HEAD", "/app/main.js", {}, 200, "", "content-length", "20"},
      {"POST", "/app/main.js", {}, 405, "", "allow", "GET, HEAD"},
      {"DELETE", "/app/nothing", {}, 405, "", "allow", "GET, HEAD"},
      {"GET", "/app/nothing", {}, 404, "", "content-length", "0"},
      {"GET", "/app/my%20file.txt", {}, 404, "", "", ""},  // decoded: "my file.txt" is not there
      {"GET", "/app/my%2520file.txt", {}, 200, "literal", "", ""},
      {"GET", "/app/docs/guide.txt", {}, 200, "guide", "content-type", "text/plain; charset=utf-8"},
      {"GET", "/app/inner-link.js", {}, 200, kMainJs, "", ""},  // links inside the tree are followed
      {"GET", "/app/bad%zzescape", {}, 404, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + (c.headers.empty() ? "" : " " + c.headers[0]));
    const HttpAnswer a = get(c.target, c.headers, c.method);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    // An empty header name means the case checks status and body only.
    if (!c.header_name.empty()) {
      EXPECT_EQ(a.header(c.header_name), c.header_value);
    }
  }
}

TEST_F(SiteTest, NothingOutsideTheTreeIsServed) {
  const std::string passwd = testing::read_file("/etc/passwd");
  ASSERT_FALSE(passwd.empty());
  // The targets climb with plain dots, with encoded dots in either case and with encoded slashes,
  // the last of these from a real subdirectory. The final three have no dots at all and go through
  // the links that SetUp() made.
  const std::string targets[] = {
      "/../../etc/passwd",
      "/%2e%2e%2f%2e%2e%2fetc%2fpasswd",
      "/%2e%2e/%2e%2e/etc/passwd",
      "/%2E%2E/%2E%2E/etc/passwd",
      "/docs/..%2f..%2f..%2fetc%2fpasswd",
      "/passwd",
      "/etc/passwd",
      "/etc/",
  };
  for (bool spa : {false, true}) {
    serve("/", spa);
    for (const auto& target : targets) {
      SCOPED_TRACE(target + (spa ? " spa" : ""));
      const HttpAnswer a = get(target);
      // A request that got no answer has an empty body and would pass the two checks below without
      // showing anything.
      EXPECT_NE(a.status, 0) << a.error;
      EXPECT_EQ(a.body.find("root:"), std::string::npos);
      EXPECT_NE(a.body, passwd);
      // The single-page service answers its index instead, as for any
      // path that names nothing.
      if (spa) {
        EXPECT_EQ(a.body, kIndex);
      } else {
        EXPECT_EQ(a.status, 404);
      }
    }
  }
}

TEST_F(SiteTest, AbsoluteFormTargetIsServedAsItsPath) {
  for (bool spa : {false, true}) {
    SCOPED_TRACE(spa ? "spa" : "directory");
    serve("app", spa);
    // A raw connection is needed to send the scheme and authority within the request line. An
    // ordinary client takes the URL apart and sends just the path.
    testing::RawConnection conn(server->port());
    const std::string authority = "http://127.0.0.1:" + std::to_string(server->port());
    auto answer = conn.get(authority + "/app/main.js");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;
    // The body must follow the blank line directly and end the answer, so nothing may come before
    // or after the file's content.
    EXPECT_TRUE(answer->ends_with("\r\n\r\n" + kMainJs)) << *answer;
    // Goes over the same connection, which must still be usable after the first answer. The mount
    // applies to the path within the URL, so the file's name without "/app" gets 404.
    auto outside = conn.get(authority + "/main.js");
    ASSERT_TRUE(outside);
    EXPECT_TRUE(outside->starts_with("HTTP/1.1 404 Not Found\r\n")) << *outside;
  }
}

// A short revalidation interval, so that the tests see both sides of it.
constexpr auto kRevalidateAfter = std::chrono::milliseconds(200);
// Only the interval is set; the other limits keep their defaults.
const SiteCacheLimits kQuickLimits{.revalidate_after = kRevalidateAfter};

// 1.5 MiB of one repeated character, so that a short run such as "sss" is enough to tell whose
// content was sent, even from part of a body.
std::string large_text(char fill) { return std::string(1536 * 1024, fill); }

TEST_F(SiteTest, AFileReplacedByALinkOutOfTheTreeIsNotServedFromTheCache) {
  const std::string secret = "outside the tree";
  testing::write_file(tmp / "outside/main.js", secret);
  testing::write_file(tmp / "outside/large.txt", large_text('s'));
  testing::write_file(tmp / "outside/docs/guide.txt", secret);
  testing::write_file(tmp / "outside/docs/large.txt", large_text('s'));
  struct Case {
    std::string target;
    std::string replaced;  // below the site: becomes a link to the same path below outside/
    std::string inside;    // what the target served before
  };
  // Two sizes are each tried in two ways: the file itself becomes a link, or the directory above
  // it does. In the second way the last part of the path is still an ordinary file, so checking
  // that part alone would miss the change.
  const Case cases[] = {
      {"/main.js", "main.js", kMainJs},
      {"/large.txt", "large.txt", large_text('l')},  // streamed, never held in memory
      {"/docs/guide.txt", "docs", "guide"},          // a directory on the way
      {"/docs/large.txt", "docs", large_text('l')},
  };
  for (bool spa : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.target + (spa ? " spa" : ""));
      // Links of the case before go, never written through.
      for (const char* rel : {"main.js", "large.txt", "docs"}) fs::remove_all(site() / rel);
      write("main.js", kMainJs);
      write("large.txt", large_text('l'));
      write("docs/index.html", kDocsIndex);
      write("docs/guide.txt", "guide");
      write("docs/large.txt", large_text('l'));
      serve("/", spa, {}, kQuickLimits);
      // This request is what brings the path into the cache; without it the later ones would only
      // test a first lookup.
      const HttpAnswer before = get(c.target);
      ASSERT_EQ(before.status, 200);
      ASSERT_EQ(before.body, c.inside);

      fs::remove_all(site() / c.replaced);
      fs::create_symlink(tmp / "outside" / c.replaced, site() / c.replaced);
      // Within the interval both the old content and a refusal are acceptable, so the status is
      // not checked, only that nothing from outside/ appears.
      const HttpAnswer at_once = get(c.target);
      EXPECT_EQ(at_once.body.find(secret), std::string::npos);
      EXPECT_EQ(at_once.body.find("sss"), std::string::npos);

      // Twice the interval, 400 ms, leaves a margin over the 200 ms after which an entry is
      // checked again.
      std::this_thread::sleep_for(kRevalidateAfter * 2);
      const HttpAnswer later = get(c.target);
      // Once checked again, the path counts as missing: 404 with an empty body from the directory
      // service, the index from the single-page one.
      EXPECT_EQ(later.status, spa ? 200 : 404);
      EXPECT_EQ(later.body, spa ? kIndex : "");
    }
  }
}

// Covers three kinds of remembered answer: a file's content, the absence of a file and a
// directory's index. Each is requested once before the change, so that the later request meets an
// existing entry.
TEST_F(SiteTest, ChangesOnDiskShowOnceTheirEntryIsRevalidated) {
  for (bool spa : {false, true}) {
    SCOPED_TRACE(spa ? "spa" : "directory");
    // The first pass of the loop leaves this file behind, and the second needs it absent to begin
    // with.
    fs::remove(site() / "late.js");
    write("main.js", kMainJs);
    write("docs/index.html", kDocsIndex);
    serve("/", spa, {}, kQuickLimits);
    EXPECT_EQ(get("/main.js").body, kMainJs);
    EXPECT_EQ(get("/late.js").status, spa ? 200 : 404);
    EXPECT_EQ(get("/docs/").body, kDocsIndex);

    // The new text also has another length, so the change does not show in the modification time
    // alone.
    write("main.js", "console.log('changed, and longer');");
    write("late.js", "late");
    write("docs/index.html", "<h1>new docs</h1>");
    std::this_thread::sleep_for(kRevalidateAfter * 2);
    EXPECT_EQ(get("/main.js").body, "console.log('changed, and longer');");
    EXPECT_EQ(get("/late.js").body, "late");
    EXPECT_EQ(get("/docs/").body, "<h1>new docs</h1>");
  }
}

// Unlike the test above there is no sleep before the second request: the new content has to show
// at once, because the restart drops the old entries rather than waiting for them to expire.
TEST_F(SiteTest, ARestartedSiteNeverAnswersFromTheOldTree) {
  serve("/", false);
  EXPECT_EQ(get("/main.js").body, kMainJs);
  write("main.js", "console.log('new tree');");
  // Within the revalidation interval of the old cache: a new router has
  // its own.
  serve("/", false);
  EXPECT_EQ(get("/main.js").body, "console.log('new tree');");
}

}  // namespace
}  // namespace brindle::reconciler
