// Loading manifests from a URL, against the loopback test server.
#include <gtest/gtest.h>

#include <chrono>

#include "manifest/manifest.hpp"
#include "runtime/runtime.hpp"
#include "support/http_test_server.hpp"
#include "support/log_capture.hpp"
#include "utils/net/downloader.hpp"

namespace brindle::manifest {
namespace {

using namespace std::chrono_literals;
using brindle::testing::HttpReply;

constexpr std::string_view kYamlManifest =
    "version: \"2\"\n"
    "source: from-the-document\n"
    "services:\n"
    "  web:\n"
    "    label: Web\n"
    "    source: https://example.invalid/web.tar.gz\n"
    "    type: binary\n"
    "    binary: bin/web\n";

class ManifestUrlTest : public ::testing::Test {
 protected:
  Result<Manifest> load(std::string url) { return outcome(rt.block_on(Manifest::from_url(std::move(url)))); }
  Result<Manifest> load(std::string url, std::chrono::nanoseconds timeout) {
    return outcome(rt.block_on(Manifest::from_url_with_timeout(std::move(url), timeout)));
  }
  static Result<Manifest> outcome(runtime::JoinResult<Result<Manifest>> joined) {
    if (!joined) return unexpected(BrindleError::state("join failed: " + joined.error().to_string()));
    return std::move(joined).value();
  }
  static std::string error_of(const Result<Manifest>& r) { return r ? "(success)" : r.error().to_string(); }

  testing::HttpTestServer server;
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
};

TEST_F(ManifestUrlTest, LoadsNamesAndTakesTheUrlAsSource) {
  server.set("/m.yaml", HttpReply::text(200, std::string(kYamlManifest)));
  const std::string url = server.url("/m.yaml");
  auto m = load(url);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->version, "2");
  EXPECT_EQ(m->services.at("web").name, "web");
  EXPECT_EQ(m->source, url);
}

TEST_F(ManifestUrlTest, LogsTheUrlAndTimeoutFirst) {
  struct Case {
    std::chrono::nanoseconds timeout;
    std::string_view shown;
  };
  const Case cases[] = {{3s, "3s"}, {500ms, "500ms"}};
  for (const auto& c : cases) {
    testing::LogCapture logs;
    (void)load("ftp://host/m.json", c.timeout);
    auto messages = logs.messages("brindle::manifest::manifest");
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), fmt::format("Loading manifest from URL: ftp://host/m.json (timeout: {})", c.shown));
    EXPECT_TRUE(logs.contains(log::Level::Info, messages.front()));
  }
}

// The prefix test is exact and case-sensitive, although the client itself
// would fetch "HTTP://".
TEST_F(ManifestUrlTest, OnlyHttpOrHttpsPrefixesAreLoaded) {
  server.set("/m.yaml", HttpReply::text(200, std::string(kYamlManifest)));
  const std::string upper = fmt::format("HTTP://127.0.0.1:{}/m.yaml", server.port());
  for (const std::string& url : {std::string("ftp://host/m.json"), std::string("HTTP://host/m.json"), upper,
                                 std::string("file:///etc/hostname"), std::string(""), std::string(" http://x/")}) {
    auto m = load(url);
    ASSERT_FALSE(m) << url;
    EXPECT_EQ(m.error().kind(), BrindleError::Kind::Configuration) << url;
    EXPECT_EQ(m.error().to_string(), "Configuration error: URL must start with http:// or https://") << url;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ManifestUrlTest, FailuresPassThroughUnchanged) {
  HttpReply held = HttpReply::text(200, std::string(kYamlManifest));
  held.body_delay = 3s;
  server.set("/missing", HttpReply::text(404, ""));
  server.set("/held", held);
  server.set("/garbage", HttpReply::text(200, "version: [unclosed"));
  server.set("/invalid", HttpReply::text(200, R"({"version":"","services":{}})"));
  struct Case {
    std::string target;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"/missing", fmt::format("Network error: HTTP 404 Not Found from '{}'", server.url("/missing"))},
      {"/held", fmt::format("Network error: Failed to read response from '{}': ", server.url("/held"))},
      {"/garbage", "Manifest error: Failed to parse as JSON or YAML: "},
      {"/invalid", "Manifest error: Manifest version cannot be empty"},
  };
  for (const auto& c : cases) {
    auto m = load(server.url(c.target), 300ms);
    EXPECT_TRUE(error_of(m).starts_with(c.error_prefix)) << c.target << ": " << error_of(m);
  }
}

// A manifest URL could stream an endless body into memory.
TEST_F(ManifestUrlTest, BodyPastTheSizeCapStopsTheDownload) {
  const std::string small = R"({"version":"1","services":{}})";
  HttpReply announced;
  announced.generated_size = kMaxManifestBytes + 1;
  HttpReply unannounced;
  unannounced.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(kMaxManifestBytes + 1, ' ');
  server.set("/at-cap", HttpReply::text(200, small + std::string(kMaxManifestBytes - small.size(), ' ')));
  server.set("/announced", announced);
  server.set("/unannounced", unannounced);

  auto at_cap = load(server.url("/at-cap"), 10s);
  EXPECT_TRUE(at_cap) << error_of(at_cap);
  for (const std::string target : {"/announced", "/unannounced"}) {
    auto m = load(server.url(target), 10s);
    EXPECT_EQ(error_of(m),
              "Network error: " + utils::response_too_large(server.url(target), kMaxManifestBytes));
  }
}

TEST_F(ManifestUrlTest, TextIsDecodedByItsCharset) {
  std::string latin1(kYamlManifest);
  latin1.replace(latin1.find("label: Web"), 10, "label: Caf\xE9");
  HttpReply reply = HttpReply::text(200, latin1);
  reply.headers.emplace_back("Content-Type", "application/yaml; charset=latin1");
  server.set("/m.yaml", reply);
  auto m = load(server.url("/m.yaml"));
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->services.at("web").label, "Caf\xC3\xA9");
}

}  // namespace
}  // namespace brindle::manifest
