// Choice of content coding, the compression rule, and the layer.
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "support/http_client.hpp"
#include "utils/http_server/compression.hpp"
#include "utils/http_server/http_date.hpp"

namespace brindle::utils::http_server {
namespace {

TEST(Compression, ChoosesFromAcceptEncoding) {
  struct Case {
    std::string accept;
    std::optional<ContentCoding> chosen;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"identity", std::nullopt},
      {"gzip", ContentCoding::Gzip},
      {"GZIP", ContentCoding::Gzip},
      {"x-gzip", ContentCoding::Gzip},
      {"br", ContentCoding::Brotli},
      {"gzip, deflate, br", ContentCoding::Brotli},  // equal weight: Brotli
      {"gzip;q=1, br;q=0.5", ContentCoding::Gzip},
      {"br;q=0, gzip;q=0.001", ContentCoding::Gzip},
      {"br;q=0", std::nullopt},
      {"gzip ; q=0.0", std::nullopt},
      {"*", ContentCoding::Brotli},
      {"*;q=0, gzip", ContentCoding::Gzip},
      {"gzip;q=2", std::nullopt},  // not a weight: counts as 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    EXPECT_EQ(choose_coding(c.accept), c.chosen);
  }
  EXPECT_TRUE(accepts_coding("gzip;q=0.5, br;q=1", ContentCoding::Gzip));
  EXPECT_FALSE(accepts_coding("br", ContentCoding::Gzip));
}

TEST(Compression, RuleOnContentTypeAndSize) {
  struct Case {
    std::string type;
    std::size_t size;
    bool compress;
  };
  const Case cases[] = {
      {"text/html; charset=utf-8", 32, true},
      {"text/html; charset=utf-8", 31, false},
      {"", 100, true},
      {"image/png", 5000, false},
      {"Image/JPEG", 5000, false},
      {"image/svg+xml", 5000, true},
      {"application/grpc+proto", 5000, false},
      {"text/event-stream", 5000, false},
      {"application/javascript", 5000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + std::to_string(c.size));
    EXPECT_EQ(compressible(c.type, c.size), c.compress);
  }
}

runtime::Task<Response> fixed(Response r, Request) { co_return r; }

TEST(Compression, LayerEncodesOnlyWhatItMay) {
  runtime::Runtime rt{runtime::RuntimeOptions{1, 1}};
  const std::string html(2000, 'x');
  auto make = [&](Response r) {
    Router router;
    router.fallback([r](Request req) { return fixed(r, std::move(req)); });
    router.layer(compression_layer());
    return router;
  };
  auto ask = [&](const Router& router, std::string accept) {
    Request req = Request::from_target("GET", "/");
    if (!accept.empty()) req.headers.add("Accept-Encoding", accept);
    return std::move(rt.block_on(router.handle(std::move(req)))).value();
  };

  const Response plain = Response::text(200, html, "text/html");
  Response gz = ask(make(plain), "gzip");
  EXPECT_EQ(gz.headers.get("content-encoding"), "gzip");
  EXPECT_EQ(gz.headers.get("vary"), "accept-encoding");
  EXPECT_EQ(testing::gunzip(gz.body), html);
  Response br = ask(make(plain), "br");
  EXPECT_EQ(br.headers.get("content-encoding"), "br");
  EXPECT_EQ(testing::unbrotli(br.body), html);
  Response none = ask(make(plain), "");
  EXPECT_FALSE(none.headers.contains("content-encoding"));
  EXPECT_EQ(none.headers.get("vary"), "accept-encoding");
  EXPECT_EQ(none.body, html);

  Response encoded = plain;
  encoded.headers.set("content-encoding", "gzip");
  Response partial = plain;
  partial.status = 206;
  Response streamed = Response::empty(200);
  streamed.file = FileBody{"/dev/null", 0, 5000, nullptr};
  for (const Response& untouched : {encoded, partial, streamed, Response::text(200, "tiny", "text/html")}) {
    const Response r = ask(make(untouched), "gzip, br");
    EXPECT_EQ(r.body, untouched.body);
    EXPECT_EQ(r.headers.get("content-encoding"), untouched.headers.get("content-encoding"));
  }
}

TEST(HttpDate, FormatsAndParsesImfFixdate) {
  const HttpTime t{std::chrono::seconds(784111777)};
  EXPECT_EQ(format_http_date(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), t);
  for (const char* bad : {"", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                          "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Xyz 1994 08:49:37 GMT"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_http_date(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace brindle::utils::http_server
