/*
 * Runs the downloader against a local HTTP server and checks bodies, error texts, redirects,
 * timeouts, cancellation and files on disk. Each test registers replies on the server, and the
 * fixture's helpers build a Downloader, run its task to the end on the fixture's runtime and fold
 * a failed join into the same Result as a failed download. Replies can hold back the head or the
 * body, or promise more bytes than they send, which lets a test choose the stage at which a
 * transfer fails. The second fixture adds a directory of its own for downloads to a file.
 */
#include "utils/net/downloader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"
#include "utils/net/http_transfer.hpp"

namespace brindle::utils {
namespace {

using namespace std::chrono_literals;
using brindle::testing::HttpReply;
using brindle::testing::HttpTestServer;

// A macro so that it can be joined to neighbouring literals, as in "caf" FFFD.
#define FFFD "\xEF\xBF\xBD"

// Short enough to keep the suite fast, long enough for loopback.
constexpr auto kShortTimeout = 300ms;
// Server delays that outlast kShortTimeout by far.
constexpr auto kHold = 3s;
// Only catches a hang: a timed-out request ends well before kHold.
constexpr auto kHangBound = kShortTimeout + 1500ms;

// Copies by range and not up to a terminator, so zero bytes in a body are compared too.
std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A task's outcome, or the join failure as an error.
template <class T>
Result<T> outcome(runtime::JoinResult<Result<T>> joined) {
  // There are two layers of failure: the task may not have finished properly, or it finished and
  // its download failed. Only the first is translated here; the second is passed on as it is.
  if (!joined) return unexpected(BrindleError::state("join failed: " + joined.error().to_string()));
  return std::move(joined).value();
}

// GoogleTest builds a new fixture for each test, so registered replies and the list of recorded
// requests start empty every time.
class DownloaderTest : public ::testing::Test {
 protected:
  // Building the Downloader can fail as well, and that error is returned like any download error.
  // block_on waits for the task, so the caller gets a finished result.
  Result<Bytes> bytes(std::string url, std::chrono::nanoseconds timeout = 5s) {
    auto d = Downloader::with_timeout(timeout);
    if (!d) return unexpected(d.error());
    return outcome(rt.block_on(d->download_bytes(std::move(url))));
  }
  Result<std::string> text(std::string url, std::chrono::nanoseconds timeout = 5s) {
    auto d = Downloader::with_timeout(timeout);
    if (!d) return unexpected(d.error());
    return outcome(rt.block_on(d->download_text(std::move(url))));
  }
  // A download that succeeds against expectation shows up as "(success)" in the comparison, so the
  // error is never read from a result that has none.
  std::string error_of(const Result<Bytes>& r) { return r ? "(success)" : r.error().to_string(); }

  // Declared before the runtime and therefore destroyed after it: the server is still there while
  // the runtime shuts down.
  HttpTestServer server;
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
};

TEST_F(DownloaderTest, BuildsWithTheDefaultOrGivenTimeout) {
  auto standard = Downloader::create();
  ASSERT_TRUE(standard) << standard.error().to_string();
  EXPECT_EQ(standard->timeout(), 300s);
  auto manifest = Downloader::with_timeout(3s);
  ASSERT_TRUE(manifest) << manifest.error().to_string();
  EXPECT_EQ(manifest->timeout(), 3s);
}

TEST_F(DownloaderTest, AnyTwoHundredStatusReturnsTheBodyUnchanged) {
  struct Case {
    unsigned status;
    std::string body;
  };
  // The third body starts with a zero byte, so its length of 10 is given explicitly; a plain
  // literal would be empty. Empty bodies count as success, with 200 as well as 204.
  const Case cases[] = {
      {200, "abc"},
      {200, ""},
      {200, std::string("\0\xFF\x80 binary", 10)},
      {201, "made"},
      {204, ""},
      {299, "edge"},
  };
  for (const auto& c : cases) {
    server.set("/x", HttpReply::text(c.status, c.body));
    auto r = bytes(server.url("/x"));
    ASSERT_TRUE(r) << c.status << ": " << r.error().to_string();
    EXPECT_EQ(as_text(*r), c.body) << c.status;
  }
}

TEST_F(DownloaderTest, StatusOutsideTwoHundredsFailsWithCodeAndReason) {
  struct Case {
    HttpReply reply;
    std::string_view status;
  };
  // A redirect status is an error too when it is not followed. The 304 carries a Location and must
  // still be final, and 599 has no registered reason, so a fixed placeholder takes its place.
  const Case cases[] = {
      {HttpReply::text(404, "missing"), "404 Not Found"},
      {HttpReply::text(500, ""), "500 Internal Server Error"},
      {HttpReply::text(503, ""), "503 Service Unavailable"},
      {HttpReply::text(303, ""), "303 See Other"},  // no Location: final
      {HttpReply::text(300, ""), "300 Multiple Choices"},
      {HttpReply::redirect("/elsewhere", 304), "304 Not Modified"},
      {HttpReply::text(418, ""), "418 I'm a teapot"},
      {HttpReply::text(599, ""), "599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    server.set("/x", c.reply);
    const std::string url = server.url("/x");
    EXPECT_EQ(error_of(bytes(url)), fmt::format("Network error: HTTP {} from '{}'", c.status, url));
  }
}

// The status decides before any body byte is awaited: a body held past the
// timeout would otherwise turn the status error into a read error.
TEST_F(DownloaderTest, StatusErrorDoesNotReadTheBody) {
  HttpReply reply = HttpReply::text(404, "late body");
  reply.body_delay = kHold;
  server.set("/x", reply);
  const std::string url = server.url("/x");
  EXPECT_EQ(error_of(bytes(url, kShortTimeout)), fmt::format("Network error: HTTP 404 Not Found from '{}'", url));
}

TEST_F(DownloaderTest, SendsOneBareGetAndNeverRetries) {
  server.set("/x", HttpReply::text(500, ""));
  ASSERT_FALSE(bytes(server.url("/x")));
  auto requests = server.requests();
  // ASSERT and not EXPECT, because the lines below index the first request. A 500 is a reply that
  // a client might well try again, so exactly one request shows that this one does not.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/x");
  // No other header may be sent, not even a User-Agent.
  for (const auto& [name, value] : requests[0].headers) {
    EXPECT_TRUE(name == "Host" || name == "Accept") << name << ": " << value;
  }
}

TEST_F(DownloaderTest, FollowsUpToTenRedirects) {
  server.set("/final", HttpReply::text(200, "arrived"));
  auto r = bytes(server.url(server.redirect_chain("/r", kMaxRedirects, "/final")));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(as_text(*r), "arrived");
  // Ten redirects and the final page make eleven requests.
  EXPECT_EQ(server.requests().size(), kMaxRedirects + 1u);
}

TEST_F(DownloaderTest, EleventhRedirectFails) {
  server.set("/final", HttpReply::text(200, "never"));
  const std::string url = server.url(server.redirect_chain("/r", kMaxRedirects + 1, "/final"));
  // The error names the URL that was asked for, not the hop at which the limit was reached.
  EXPECT_EQ(error_of(bytes(url)),
            fmt::format("Network error: Failed to download from '{}': Maximum (10) redirects followed", url));
  EXPECT_EQ(server.request_count("/final"), 0u);
}

TEST_F(DownloaderTest, RedirectKindsAndLocations) {
  struct Case {
    unsigned status;
    std::string location;
  };
  const std::string absolute = server.url("/final");
  // Covers an absolute path, a path relative to /from, a full URL, a path with an empty query, and
  // a URL that takes its scheme from the request. All five must lead to /final.
  const Case cases[] = {
      {301, "/final"},
      {302, "final"},
      {303, absolute},
      {307, "/final?"},
      {308, fmt::format("//127.0.0.1:{}/final", server.port())},
  };
  server.set("/final", HttpReply::text(200, "ok"));
  // Registered as a target of its own, so the 307 case works with the question mark kept in the
  // request.
  server.set("/final?", HttpReply::text(200, "ok"));
  for (const auto& c : cases) {
    server.set("/from", HttpReply::redirect(c.location, c.status));
    auto r = bytes(server.url("/from"));
    ASSERT_TRUE(r) << c.status << " " << c.location << ": " << r.error().to_string();
    EXPECT_EQ(as_text(*r), "ok");
  }
}

// The deadline covers the whole chain, not each hop: five hops of 100 ms
// each outlast a 300 ms limit.
TEST_F(DownloaderTest, TimeoutCoversTheWholeRedirectChain) {
  const std::string first = server.redirect_chain("/slow", 5, "/final");
  // Replaces the five hops with slow ones that lead to the same places: each points to the next
  // number and the fifth to /final. Together they need at least 500 ms, though each alone stays
  // within the limit.
  for (int i = 1; i <= 5; ++i) {
    HttpReply hop = HttpReply::redirect(i == 5 ? "/final" : fmt::format("/slow/{}", i + 1));
    hop.head_delay = 100ms;
    server.set(fmt::format("/slow/{}", i), hop);
  }
  server.set("/final", HttpReply::text(200, "late"));
  const std::string url = server.url(first);
  auto r = bytes(url, kShortTimeout);
  ASSERT_FALSE(r);
  // The time runs out before the final head arrives, so this is a download error and not a read
  // error. The reason after the prefix is left open.
  EXPECT_TRUE(r.error().to_string().starts_with(fmt::format("Network error: Failed to download from '{}': ", url)))
      << r.error().to_string();
}

TEST_F(DownloaderTest, OnlyHttpAndHttpsAreFetched) {
  struct Case {
    std::string url;
    std::string why;
  };
  // The scheme is reported in lower case even for FILE, while the URL is quoted as it was given.
  const Case cases[] = {
      {"file:///etc/hostname", "URL scheme 'file' is not allowed (only http and https)"},
      {"FILE:///etc/hostname", "URL scheme 'file' is not allowed (only http and https)"},
      {"ftp://127.0.0.1/x", "URL scheme 'ftp' is not allowed (only http and https)"},
      {"gopher://127.0.0.1/x", "URL scheme 'gopher' is not allowed (only http and https)"},
      {"made-up://127.0.0.1/x", "URL scheme 'made-up' is not allowed (only http and https)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(bytes(c.url)), fmt::format("Network error: Failed to download from '{}': {}", c.url, c.why));
  }
}

TEST_F(DownloaderTest, RedirectToAnotherSchemeIsRefused) {
  for (std::string target : {"file:///etc/hostname", "ftp://127.0.0.1/x", "dict://127.0.0.1:1/x"}) {
    server.set("/from", HttpReply::redirect(target));
    const std::string url = server.url("/from");
    auto r = bytes(url);
    ASSERT_FALSE(r) << target;
    // The message names both the original URL and the refused target, so a reader can see that the
    // address came from a redirect.
    EXPECT_TRUE(r.error().to_string().starts_with(
        fmt::format("Network error: Failed to download from '{}': redirect to '{}' refused: URL scheme", url, target)))
        << r.error().to_string();
  }
}

// libcurl would guess "http://" for a URL without a scheme; the engine
// fetches only what the URL says.
TEST_F(DownloaderTest, UrlWithoutSchemeIsNotGuessed) {
  const std::string url = fmt::format("127.0.0.1:{}/x", server.port());
  // The page really exists at that address, so a guessed scheme would make the download succeed.
  // The request count below shows that the server was not even asked.
  server.set("/x", HttpReply::text(200, "guessed"));
  auto r = bytes(url);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with(fmt::format("Network error: Failed to download from '{}': ", url)));
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(DownloaderTest, RequestsThatCannotBeSentFailWithTheDownloadText) {
  const std::string refused = fmt::format("http://127.0.0.1:{}/x", testing::closed_loopback_port());
  // One address is well formed but has no listener. The others are an unclosed IPv6 bracket, an
  // empty host, a port above 65535 and plain words. All must give the same kind of error and the
  // same prefix.
  for (const std::string& url : {refused, std::string("http://[::1"), std::string("http://"),
                                 std::string("http://127.0.0.1:99999/"), std::string("not a url")}) {
    auto r = bytes(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind(), BrindleError::Kind::Network);
    const std::string prefix = fmt::format("Network error: Failed to download from '{}': ", url);
    EXPECT_TRUE(r.error().to_string().starts_with(prefix)) << r.error().to_string();
    // Some reason must follow the prefix, but its wording is not fixed here.
    EXPECT_GT(r.error().to_string().size(), prefix.size()) << "no client text for " << url;
  }
}

TEST_F(DownloaderTest, UppercaseSchemeIsStillHttp) {
  server.set("/x", HttpReply::text(200, "abc"));
  // Schemes do not depend on case, so the check for allowed schemes must accept this one just as
  // it refuses FILE.
  auto r = bytes(fmt::format("HTTP://127.0.0.1:{}/x", server.port()));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(as_text(*r), "abc");
}

TEST_F(DownloaderTest, HeldHeadFailsAsDownloadAndHeldBodyAsRead) {
  struct Case {
    std::chrono::milliseconds head_delay;
    std::chrono::milliseconds body_delay;
    std::string_view message;
  };
  // The arrival of the head separates the two messages: before it the download has failed, after
  // it the reading has. The same 300 ms limit covers both.
  const Case cases[] = {
      {kHold, 0ms, "Failed to download from"},
      {0ms, kHold, "Failed to read response from"},
  };
  for (const auto& c : cases) {
    HttpReply reply = HttpReply::text(200, "abc");
    reply.head_delay = c.head_delay;
    reply.body_delay = c.body_delay;
    server.set("/x", reply);
    const std::string url = server.url("/x");
    const auto started = std::chrono::steady_clock::now();
    auto r = bytes(url, kShortTimeout);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r) << c.message;
    const std::string prefix = fmt::format("Network error: {} '{}': ", c.message, url);
    EXPECT_TRUE(r.error().to_string().starts_with(prefix)) << r.error().to_string();
    EXPECT_NE(r.error().to_string().find("timed out"), std::string::npos) << r.error().to_string();
    // The bound is 1.8 s and the server holds its reply for 3 s, so a request that merely waited
    // for the server would fail here.
    EXPECT_LT(elapsed, kHangBound);
  }
}

TEST_F(DownloaderTest, ConnectionLostMidBodyFailsAsRead) {
  HttpReply reply = HttpReply::text(200, "abc");
  // The head promises 10 bytes and only 3 follow. The short body must become an error and not a
  // success with "abc".
  reply.content_length = 10;
  server.set("/x", reply);
  const std::string url = server.url("/x");
  auto r = bytes(url);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with(fmt::format("Network error: Failed to read response from '{}': ", url)))
      << r.error().to_string();
}

TEST_F(DownloaderTest, LargeBodyArrivesWhole) {
  HttpReply reply;
  // The extra 7 bytes keep the size off any round block size, so a lost or repeated last piece
  // would be noticed.
  reply.generated_size = 5 * 1024 * 1024 + 7;
  server.set("/big", reply);
  auto r = bytes(server.url("/big"));
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), reply.generated_size);
  for (std::size_t i = 0; i < r->size(); ++i) {
    // FAIL leaves the test at the first difference, which avoids millions of messages when the
    // content is shifted. The cast matters because the bytes may be unsigned while the expected
    // value is a char.
    if (static_cast<char>((*r)[i]) != testing::generated_byte(i)) FAIL() << "byte " << i << " differs";
  }
}

TEST_F(DownloaderTest, TextIsDecodedByTheResponseCharset) {
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    std::string text;
  };
  // The third row has no content type and starts with a UTF-8 byte order mark, which must not
  // reach the text. In the last row the label utf-16 means little endian, so the bytes 7B 00 7D 00
  // become "{}"; the length of 4 is given because of the zero bytes.
  const Case cases[] = {
      {"text/plain; charset=iso-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {"text/plain", "caf\xE9", "caf" FFFD},
      {std::nullopt, "\xEF\xBB\xBF{\"a\":1}", "{\"a\":1}"},
      {"application/json; charset=utf-16", std::string("{\0}\0", 4), "{}"},
  };
  for (const auto& c : cases) {
    HttpReply reply = HttpReply::text(200, c.body);
    if (c.content_type) reply.headers.emplace_back("Content-Type", *c.content_type);
    server.set("/t", reply);
    auto r = text(server.url("/t"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, c.text) << c.content_type.value_or("(none)");
  }
}

// A header value with bytes outside visible ASCII names no charset.
TEST_F(DownloaderTest, ContentTypeThatIsNotVisibleAsciiMeansUtf8) {
  HttpReply reply;
  // The whole response is written by hand to get the byte E9 into a header. The charset parameter
  // alone would be readable, but the bad byte after it disqualifies the entire value, so E9 in the
  // body is decoded as UTF-8 and replaced.
  reply.raw = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=iso-8859-1; x=\xE9\r\n"
              "Content-Length: 4\r\n\r\ncaf\xE9";
  server.set("/t", reply);
  auto r = text(server.url("/t"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, "caf" FFFD);
}

// The task takes the URL and timeout when made, not when first resumed: a
// temporary Downloader is gone by the time the task runs.
TEST_F(DownloaderTest, TaskOutlivesItsDownloader) {
  server.set("/x", HttpReply::text(200, "abc"));
  // The temporary is destroyed at the end of this statement, before block_on starts the task on
  // the next line. A task that referred back to its Downloader would read a dead object.
  auto task = Downloader::with_timeout(5s)->download_bytes(server.url("/x"));
  auto r = outcome(rt.block_on(std::move(task)));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(as_text(*r), "abc");
}

// A cancelled wait unwinds at once, but its blocking call used to run on to
// the client's timeout, holding a pool thread: with one pool thread, the next
// download had to wait for it.
TEST_F(DownloaderTest, CancelledDownloadFreesItsBlockingThread) {
  // A runtime of its own, since the fixture's has two blocking threads and the second one could
  // serve the next download even if the first were still stuck.
  runtime::Runtime one_thread{runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  HttpReply held = HttpReply::text(200, "never");
  // As long as the client's own timeout below, so neither the server nor that timeout can free the
  // thread early. Only the cancellation can.
  held.body_delay = 30s;
  server.set("/held", held);
  server.set("/quick", HttpReply::text(200, "quick"));
  auto downloader = Downloader::with_timeout(30s);
  ASSERT_TRUE(downloader);

  auto cancelled = one_thread.block_on(runtime::with_timeout(100ms, downloader->download_bytes(server.url("/held"))));
  ASSERT_TRUE(cancelled);
  // The outer result says that the task was joined, the inner one that it was cut off by the 100
  // ms limit.
  EXPECT_TRUE(!*cancelled && cancelled->error().timed_out());

  const auto started = std::chrono::steady_clock::now();
  auto next = outcome(one_thread.block_on(downloader->download_bytes(server.url("/quick"))));
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ(as_text(*next), "quick");
  // Far below the 30 s that a stuck thread would cost, with plenty of room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(DownloaderTest, DownloadsRunConcurrently) {
  HttpReply big;
  big.generated_size = 2 * 1024 * 1024;
  big.body_delay = 200ms;
  server.set("/big", big);
  auto downloader = Downloader::with_timeout(5s);
  ASSERT_TRUE(downloader);
  std::vector<runtime::TaskHandle<Result<Bytes>>> handles;
  // All three are started before the first wait, so they overlap. Each must still receive its own
  // complete body, although there are more downloads than the two blocking threads.
  for (int i = 0; i < 3; ++i) handles.push_back(rt.spawn(downloader->download_bytes(server.url("/big"))));
  for (auto& h : handles) {
    auto r = outcome(std::move(h).wait());
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->size(), big.generated_size);
  }
}

class DownloadToFileTest : public DownloaderTest {
 protected:
  // A directory of its own: two checkouts' runs on one machine share the
  // test temporary directory, and a name made of the test's took each
  // other's files.
  void SetUp() override { dir_ = tmp_.path(); }

  // Returns the number of bytes written. The target is the same fixed name in every test, which
  // lets entries and read_archive know what to look for.
  Result<std::uint64_t> fetch(std::string url, std::chrono::nanoseconds timeout = 5s) {
    return fetch_to(std::move(url), archive(), timeout);
  }
  Result<std::uint64_t> fetch_to(std::string url, std::filesystem::path path, std::chrono::nanoseconds timeout = 5s) {
    auto d = Downloader::with_timeout(timeout);
    if (!d) return unexpected(d.error());
    return outcome(rt.block_on(d->download_to_file(std::move(url), std::move(path))));
  }
  std::filesystem::path archive() const { return dir_ / "service.tar.gz"; }
  // Lists everything in the directory, not just the archive, so a partial file left under another
  // name is found as well.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename());
    return names;
  }
  std::string read_archive() const {
    // Binary mode keeps the bytes as they are on platforms that would translate line ends.
    std::ifstream in(archive(), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  brindle::testing::TempDir tmp_;
  // Only the path of the directory that tmp_ holds; SetUp fills it in before each test body runs.
  std::filesystem::path dir_;
};

TEST_F(DownloadToFileTest, WritesTheWholeBodyUnderTheFinalName) {
  HttpReply reply;
  reply.generated_size = 3 * 1024 * 1024 + 1;
  server.set("/a", reply);
  auto r = fetch(server.url("/a"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, reply.generated_size);
  // Exactly one entry: no temporary file may remain beside the finished archive.
  EXPECT_EQ(entries(), std::vector<std::string>{"service.tar.gz"});
  std::string content = read_archive();
  ASSERT_EQ(content.size(), reply.generated_size);
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (content[i] != testing::generated_byte(i)) FAIL() << "byte " << i << " differs";
  }
}

TEST_F(DownloadToFileTest, FailedDownloadLeavesNothingBehind) {
  HttpReply cut = HttpReply::text(200, "abc");
  cut.content_length = 10;
  HttpReply held = HttpReply::text(200, "abc");
  held.body_delay = kHold;
  server.set("/missing", HttpReply::text(404, ""));
  server.set("/cut", cut);
  server.set("/held", held);
  // The three targets fail at different stages: on the status before any body, in the middle of
  // the body, and at the timeout while waiting for it. They share one directory, so whatever one
  // of them leaves behind shows up at once.
  for (std::string target : {"/missing", "/cut", "/held"}) {
    auto r = fetch(server.url(target), kShortTimeout);
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().kind(), BrindleError::Kind::Network) << target;
    EXPECT_TRUE(entries().empty()) << target;
  }
}

TEST_F(DownloadToFileTest, UnwritableDirectoryIsAnIoError) {
  server.set("/a", HttpReply::text(200, "abc"));
  // The parent directory does not exist and must not be created on the way.
  auto r = fetch_to(server.url("/a"), dir_ / "no-such-dir" / "a.zip");
  ASSERT_FALSE(r);
  // The server would deliver the file, so the kind must point to the disk and not to the network.
  // Callers can tell the two apart by it.
  EXPECT_EQ(r.error().kind(), BrindleError::Kind::Io);
  EXPECT_EQ(r.error().to_string(), "I/O error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace brindle::utils
