// fetch and manifest load-url through the harness binary, against the
// loopback test server.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "support/http_test_server.hpp"
#include "support/run_harness.hpp"

namespace brindle {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;

class FetchCliTest : public ::testing::Test {
 protected:
  testing::HttpTestServer server;
};

TEST_F(FetchCliTest, PrintsTheBodyAsItArrived) {
  struct Case {
    HttpReply reply;
    std::string out;
  };
  const Case cases[] = {
      {HttpReply::text(200, "abc"), "abc"},
      {HttpReply::text(200, ""), ""},
      {HttpReply::text(204, ""), ""},
      {HttpReply::text(200, "caf\xE9"), "caf\xE9"},
  };
  for (const auto& c : cases) {
    server.set("/x", c.reply);
    auto run = testing::run_harness({"fetch", server.url("/x")});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(FetchCliTest, StatusErrors) {
  struct Case {
    unsigned status;
    std::string_view shown;
  };
  const Case cases[] = {{404, "404 Not Found"}, {599, "599 <unknown status code>"}};
  for (const auto& c : cases) {
    server.set("/x", HttpReply::text(c.status, "body"));
    auto run = testing::run_harness({"fetch", server.url("/x")});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, fmt::format("Network error: HTTP {} from '{}'\n", c.shown, server.url("/x")));
  }
}

TEST_F(FetchCliTest, TenRedirectsAreFollowedNotEleven) {
  server.set("/final", HttpReply::text(200, "abc"));
  auto ten = testing::run_harness({"fetch", server.url(server.redirect_chain("/ten", 10, "/final"))});
  EXPECT_EQ(ten.exit_code, 0) << ten.err;
  EXPECT_EQ(ten.out, "abc");
  const std::string eleven = server.url(server.redirect_chain("/eleven", 11, "/final"));
  auto run = testing::run_harness({"fetch", eleven});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.err.starts_with(fmt::format("Network error: Failed to download from '{}': ", eleven))) << run.err;
}

TEST_F(FetchCliTest, TextDecodesTheCharsetAndDropsTheBom) {
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    std::string out;
  };
  const Case cases[] = {
      {"text/plain; charset=iso-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {std::nullopt, "\xEF\xBB\xBF" "caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    HttpReply reply = HttpReply::text(200, c.body);
    if (c.content_type) reply.headers.emplace_back("Content-Type", *c.content_type);
    server.set("/t", reply);
    auto run = testing::run_harness({"fetch", server.url("/t"), "--text"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
  }
}

TEST_F(FetchCliTest, HeldHeadAndHeldBodyTimeOut) {
  HttpReply head = HttpReply::text(200, "abc");
  head.head_delay = 30s;
  HttpReply body = HttpReply::text(200, "abc");
  body.body_delay = 30s;
  server.set("/head", head);
  server.set("/body", body);
  struct Case {
    std::string target;
    std::string_view message;
  };
  const Case cases[] = {{"/head", "Failed to download from"}, {"/body", "Failed to read response from"}};
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto run = testing::run_harness({"fetch", server.url(c.target), "--timeout", "300ms"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.err.starts_with(fmt::format("Network error: {} '{}': ", c.message, server.url(c.target))))
        << run.err;
    // Only catches a fetch that waited for the server: it holds for 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  }
}

TEST_F(FetchCliTest, LocalFilesAreNeverRead) {
  auto direct = testing::run_harness({"fetch", "file:///etc/hostname"});
  EXPECT_EQ(direct.exit_code, 1);
  EXPECT_EQ(direct.out, "");
  EXPECT_TRUE(direct.err.starts_with("Network error: Failed to download from 'file:///etc/hostname': ")) << direct.err;

  server.set("/to-file", HttpReply::redirect("file:///etc/hostname"));
  auto redirected = testing::run_harness({"fetch", server.url("/to-file")});
  EXPECT_EQ(redirected.exit_code, 1);
  EXPECT_EQ(redirected.out, "");
  EXPECT_TRUE(redirected.err.starts_with(fmt::format("Network error: Failed to download from '{}': ", server.url("/to-file"))))
      << redirected.err;
}

TEST_F(FetchCliTest, LoadUrlRefusesOtherPrefixes) {
  for (std::string url : {"ftp://host/m.json", "HTTP://host/m.json"}) {
    auto run = testing::run_harness({"manifest", "load-url", url});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, fmt::format("INFO brindle::manifest::manifest: Loading manifest from URL: {} (timeout: 3s)\n"
                                   "Configuration error: URL must start with http:// or https://\n",
                                   url));
  }
}

TEST_F(FetchCliTest, LoadUrlPrintsTheManifestWithItsSource) {
  server.set("/m.json", HttpReply::text(200, R"({"version":"1.0","services":{}})"));
  auto run = testing::run_harness({"manifest", "load-url", server.url("/m.json")});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, fmt::format(R"({{"version":"1.0","services":{{}},"source":"{}"}})"
                                 "\n",
                                 server.url("/m.json")));
}

}  // namespace
}  // namespace brindle
