// The readers that refuse a request before its handler: JSON bodies with
// their fixed texts, the overrides' standard reader and query strings.
#include <gtest/gtest.h>

#include "api/extractors.hpp"

namespace brindle::api {
namespace {

// Builds requests in memory and hands them straight to the functions that read bodies and query
// strings, with no server or router between. Such a reader gives back either the parsed value or a
// finished refusal carrying status, headers and body, and the tables compare both outcomes. Body
// refusals are matched by their opening, because the parser's own reason follows it, while query
// refusals are matched whole. The manifest, file and URL readers share one set of JSON rules, and
// the overrides reader keeps a stricter set with plain-text answers. A request made without a
// content type has no such header at all, which differs from an empty one.
Request post(std::string body, std::optional<std::string> content_type = "application/json") {
  auto r = Request::from_target("POST", "/x");
  if (content_type) r.headers.add("Content-Type", *content_type);
  r.body = std::move(body);
  return r;
}

// Checks the media type test by itself, without a request. The type must be application and the
// subtype json or end in +json, in either letter case. A parameter that lacks its value spoils the
// whole header, so "application/json; charset" is refused although the part before the semicolon
// would pass.
TEST(JsonContentType, JsonAndSuffixedSubtypesWithParameters) {
  struct Case {
    std::string value;
    bool json;
  };
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/vnd.brindle+json", true},
      {"application/problem+json;charset=\"utf-8\"", true},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/json; charset", false},
      {"application", false},
      {"", false},
      {"application/json\x01", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(is_json_content_type(c.value), c.json);
  }
}

TEST(JsonBadRequest, RefusalsAndTheirFixedTexts) {
  struct Case {
    std::string label;
    Request request;
    // Zero is free to mean acceptance because it is no HTTP status.
    unsigned status;  // 0: accepted
    std::string error;
  };
  // The body is two bytes long, so the refusal comes from the flag alone and not from a count of
  // the body.
  Request over = post("{}");
  over.body_over_limit = true;
  const std::string manifest = R"({"version":"1.0","services":{}})";
  // The status separates a wrong media type (415) from a bad body (400), and the text then
  // separates bad syntax from a bad shape. A repeated key counts as shape, while an array with
  // five elements counts as syntax. Text after the first complete value is not read, so the
  // trailing case is accepted even though its "{" would not parse.
  const Case cases[] = {
      {"manifest", post(manifest), 0, ""},
      {"trailing text ignored", post(manifest + " trailing {"), 0, ""},
      {"charset", post(manifest, "application/json; charset=utf-8"), 0, ""},
      {"text/plain", post(manifest, "text/plain"), 415, std::string(kJsonContentTypeRequired)},
      {"no content type", post(manifest, std::nullopt), 415, std::string(kJsonContentTypeRequired)},
      {"empty body", post(""), 400, std::string(kMalformedJson)},
      {"truncated", post(R"({"version":"1.0")"), 400, std::string(kMalformedJson)},
      {"missing services", post(R"({"version":"1.0"})"), 400, std::string(kInvalidManifestFormat)},
      {"wrong type", post(R"({"version":1,"services":{}})"), 400, std::string(kInvalidManifestFormat)},
      {"duplicate key", post(R"({"version":"1","version":"2","services":{}})"), 400,
       std::string(kInvalidManifestFormat)},
      {"array too long", post(R"(["1",{},null,null,1])"), 400, std::string(kMalformedJson)},
      {"over the limit", over, 400, std::string(kInvalidJsonRequest)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto read = json_bad_request_manifest(c.request);
    if (c.status == 0) {
      ASSERT_TRUE(read);
      // The accepted rows carry the same manifest, so one expected version serves for them.
      EXPECT_EQ(read->version, "1.0");
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().status, c.status);
    // The refusal is JSON too, unlike the plain text of the overrides reader further down.
    EXPECT_EQ(read.error().headers.get("content-type"), "application/json");
    // The reader's own reason follows as the detail (below).
    EXPECT_TRUE(read.error().body.starts_with(R"({"error":")" + c.error + R"(")")) << read.error().body;
  }
}

// Seven different faults all read "Invalid manifest format" while a refused
// file named its fault and place; and a duration without a unit was stored
// as written and read as the default where it was used.
TEST(JsonBadRequest, PostedManifestRefusalNamesTheFaultAndItsPlace) {
  struct Case {
    std::string label;
    std::string body;
    std::string error;
    std::string details;
  };
  // Leaves the service object open after "binary" so that a case can append more fields, which
  // must therefore start with a comma. The three closing braces end the service, the services map
  // and the document. The label is left out on purpose: an empty argument gives the missing label
  // case.
  auto service = [](std::string fields) {
    return R"({"version":"1","services":{"a":{"source":"http://h/a.tgz","type":"binary","binary":"a")" +
           std::move(fields) + "}}}";
  };
  // Positions count from one. The service's opening brace is character 32 of the document, and
  // that is where the missing label is reported. The truncated body has 15 characters, so its end
  // is reported as column 16. Details that stop at a colon and a blank are followed by the
  // duration parser's own words, which are not compared.
  const Case cases[] = {
      {"missing label", service(""), std::string(kInvalidManifestFormat),
       "services.a: missing field `label` at line 1 column 32"},
      {"shutdown timeout in words", service(R"(,"label":"A","shutdown_timeout":"soon")"),
       std::string(kInvalidManifestFormat), "Service 'a': invalid shutdown_timeout 'soon': "},
      {"shutdown timeout without unit", service(R"(,"label":"A","shutdown_timeout":"5")"),
       std::string(kInvalidManifestFormat), "Service 'a': invalid shutdown_timeout '5': "},
      {"health interval", service(R"(,"label":"A","health_check":{"method":"tcp","interval":"often"})"),
       std::string(kInvalidManifestFormat), "Service 'a': invalid health_check.interval 'often': "},
      {"restart delay", service(R"(,"label":"A","restart":{"delay":"later"})"), std::string(kInvalidManifestFormat),
       "Service 'a': Configuration error: Invalid restart delay configuration 'later': "},
      {"truncated", R"({"version":"1",)", std::string(kMalformedJson), "EOF while parsing an object at line 1 column 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto read = json_bad_request_manifest(post(c.body));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().status, 400u);
    // Fixes the order of the two keys as well as their text. The expected details can be pasted in
    // raw because they contain no character that JSON would escape.
    const std::string prefix = R"({"error":")" + c.error + R"(","details":")" + c.details;
    EXPECT_TRUE(read.error().body.starts_with(prefix)) << read.error().body << "\nwanted: " << prefix;
  }
}

TEST(JsonBadRequest, OneTextKeyAsObjectOrSingleElementArray) {
  struct Case {
    std::string body;
    std::optional<std::string> path;  // absent: refused with `error`
    std::string error;
  };
  // Unknown keys are passed over, and a second object after the first is not read, so "/m.yaml"
  // stands. An empty array is a shape error, but one element too many is a syntax error. A bare
  // string is refused even though it holds the right text.
  const Case cases[] = {
      {R"({"path":"/m.yaml","other":1})", "/m.yaml", ""},
      {R"({"path":"/m.yaml"} {"path":"/n"})", "/m.yaml", ""},
      {R"(["/m.yaml"])", "/m.yaml", ""},
      {R"({})", std::nullopt, std::string(kInvalidManifestFormat)},
      {R"({"path":1})", std::nullopt, std::string(kInvalidManifestFormat)},
      {R"({"path":"/a","path":"/b"})", std::nullopt, std::string(kInvalidManifestFormat)},
      {R"([])", std::nullopt, std::string(kInvalidManifestFormat)},
      {R"(["/a","/b"])", std::nullopt, std::string(kMalformedJson)},
      {R"("/m.yaml")", std::nullopt, std::string(kInvalidManifestFormat)},
      {"", std::nullopt, std::string(kMalformedJson)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = json_bad_request_file(post(c.body));
    if (c.path) {
      ASSERT_TRUE(read);
      EXPECT_EQ(read->path, *c.path);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().status, 400u);
      EXPECT_TRUE(read.error().body.starts_with(R"({"error":")" + c.error + R"(")")) << read.error().body;
    }
  }
  // The URL reader is the same idea under another key, so one accepted object is enough here.
  auto url = json_bad_request_url(post(R"({"url":"http://x"})"));
  ASSERT_TRUE(url);
  EXPECT_EQ(url->url, "http://x");
}

TEST(OverridesBody, StandardReaderRefusesInPlainText) {
  struct Case {
    Request request;
    unsigned status;
    std::string body_start;
  };
  Request over = post("{}");
  over.body_over_limit = true;
  // The same faults get other answers than from the manifest reader. Text after the value is a
  // syntax error here instead of being ignored, JSON of the wrong shape gives 422 instead of 400,
  // and an oversized body gives 413 instead of 400.
  const Case cases[] = {
      {post(R"({"web":{"env":{"A":"1"}}})"), 0, ""},
      {post("{}", "text/plain"), 415, std::string(kExpectedJsonContentType)},
      {post("{"), 400, std::string(kJsonSyntaxRefused)},
      {post("{} x"), 400, std::string(kJsonSyntaxRefused)},
      {post(R"({"web":{"env_merge_strategy":"sideways"}})"), 422, std::string(kJsonDataRefused)},
      {post("[]"), 422, std::string(kJsonDataRefused)},
      {over, 413, std::string(kBodyTooLarge)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.body);
    auto read = json_overrides(c.request);
    if (c.status == 0) {
      ASSERT_TRUE(read);
      // The map's at() throws on a missing key, so a lost service or variable fails the test
      // instead of comparing an empty string.
      EXPECT_EQ(read->overrides.at("web").env.at("A"), "1");
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().status, c.status);
    EXPECT_EQ(read.error().headers.get("content-type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(read.error().body.starts_with(c.body_start)) << read.error().body;
  }
}

TEST(QueryStrings, DecodedPairsAndTheirRefusals) {
  struct Case {
    std::string query;
    // These are the values expected after an accepted read, and nullopt means the key was not
    // given. In refused rows they are not compared.
    std::optional<std::uint64_t> limit, offset;
    std::string refusal;  // empty: accepted
  };
  // Decoding comes before number parsing: %32 is the digit 2, and %2B5 becomes "+5", which reads
  // as 5, whereas a raw "+5" becomes a blank and a 5 and is refused. Keys are case-sensitive, so
  // "Limit=zz" is an unknown key and its value is not parsed. The largest accepted number is 2^64
  // - 1, and one more overflows. A key without "=" has an empty value.
  const Case cases[] = {
      {"", std::nullopt, std::nullopt, ""},
      {"limit=10&offset=%32", 10, 2, ""},
      {"limit=%2B5&other=x&Limit=zz", 5, std::nullopt, ""},
      {"limit=+5", std::nullopt, std::nullopt, "invalid digit found in string"},  // "+" is a blank
      {"offset", std::nullopt, std::nullopt, "cannot parse integer from empty string"},
      {"limit=", std::nullopt, std::nullopt, "cannot parse integer from empty string"},
      {"limit=-1", std::nullopt, std::nullopt, "invalid digit found in string"},
      {"limit=1+2", std::nullopt, std::nullopt, "invalid digit found in string"},
      {"limit=+", std::nullopt, std::nullopt, "invalid digit found in string"},
      {"limit=18446744073709551615", 18446744073709551615ull, std::nullopt, ""},
      {"limit=18446744073709551616", std::nullopt, std::nullopt, "number too large to fit in target type"},
      {"limit=10&limit=20", std::nullopt, std::nullopt, "duplicate field `limit`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The question mark is there for the empty row too, so that row covers a target with an empty
    // query.
    auto request = Request::from_target("GET", "/api/services?" + c.query);
    auto read = pagination_query(request);
    if (c.refusal.empty()) {
      ASSERT_TRUE(read);
      EXPECT_EQ(read->limit, c.limit);
      EXPECT_EQ(read->offset, c.offset);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().status, 400u);
      EXPECT_EQ(read.error().body, std::string(kQueryRefused) + c.refusal);
    }
  }
  // Zero must arrive as zero and not be taken for a missing value.
  auto lines = logs_query(Request::from_target("GET", "/x?lines=0"));
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->lines, 0u);
}

}  // namespace
}  // namespace brindle::api
