/*
 * Fixes which version texts parse, how parsed versions rank, and what an update document yields.
 * The version tests run tables of text through parse_semantic_version and hand the results to
 * is_newer and compare. The document tests fill in the endpoint template and turn JSON into an
 * offer or an error message. Their expected values name linux and x86_64, so they hold for a build
 * on that target.
 */
#include "updater/version.hpp"

#include <gtest/gtest.h>

#include "updater/document.hpp"

namespace brindle::desktop::updater {
namespace {

TEST(SemanticVersionTest, ParsesOnlyStrictVersions) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"1.0.1", true},         {"0.0.0", true},          {"10.20.30", true},   {"1.0.2-beta.1", true},
      {"1.0.2-0.3.7", true},   {"1.0.2+build.5", true},  {"1.0.2-rc.1+sha.abc", true},
      {"v1.0.2", false},       {"1.0", false},           {"1.0.2.3", false},   {"01.0.2", false},
      {"1.0.2-", false},       {"1.0.2-01", false},      {"1.0.2-a..b", false}, {"1.0.2+", false},
      {"1.0.2/../../x", false}, {"", false},             {"1.0.-1", false},    {"1.0.2-ä", false},
  };
  for (const auto& c : cases) {
    auto v = parse_semantic_version(c.text);
    EXPECT_EQ(v.has_value(), c.valid) << c.text;
    if (v) {
      // Printing back the same text proves that pre-release and build parts survive parsing:
      // "1.0.2-rc.1+sha.abc" must not come back as "1.0.2".
      EXPECT_EQ(v->to_string(), c.text);
    }
  }
}

// Build metadata does not count in the ranking, so 1.0.1+build.7 is no update for 1.0.1. Parts
// rank as numbers: 1.0.10 is newer than 1.0.1.
TEST(SemanticVersionTest, OnlyAStrictlyNewerVersionIsOffered) {
  struct Case {
    std::string offered;
    bool newer_than_1_0_1;
  };
  const Case cases[] = {
      {"1.0.2", true},         {"1.0.1", false},          {"1.0.0", false},       {"1.1.0", true},
      {"2.0.0", true},         {"0.9.9", false},          {"1.0.1+build.7", false},
      // A pre-release ranks below its release.
      {"1.0.2-beta.1", true},  {"1.0.1-rc.1", false},     {"1.0.10", true},
  };
  // Dereferenced unchecked, here and in the loop, so every text in this test must be one that
  // parses.
  const auto running = *parse_semantic_version("1.0.1");
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer(*parse_semantic_version(c.offered), running), c.newer_than_1_0_1) << c.offered;
  }
}

TEST(SemanticVersionTest, PreReleasePrecedence) {
  // semver.org's own order.
  const std::vector<std::string> ascending = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                              "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0"};
  // Neighbours are compared, so eight entries give seven checks. beta.2 before beta.11 holds
  // because numeric identifiers rank by value; as text, "11" would come first.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_EQ(compare(*parse_semantic_version(ascending[i]), *parse_semantic_version(ascending[i + 1])),
              std::strong_ordering::less)
        << ascending[i] << " < " << ascending[i + 1];
  }
}

TEST(UpdateDocumentTest, EndpointPlaceholdersAreFilled) {
  EXPECT_EQ(render_endpoint("https://updates.example.invalid/brindleapp/desktop/{{target}}_{{arch}}/latest.json"),
            "https://updates.example.invalid/brindleapp/desktop/linux_x86_64/latest.json");
}

TEST(UpdateDocumentTest, ReadsThisPlatformsPackage) {
  // The other platform comes first and carries different values, so taking the first entry would
  // give "u0" and fail.
  auto offer = parse_update_document(R"({"version":"1.0.2","notes":"n","pub_date":"2026-01-01T00:00:00Z",
      "platforms":{"darwin-aarch64":{"url":"u0","signature":"s0"},"linux-x86_64":{"url":"u","signature":"s"}}})");
  ASSERT_TRUE(offer) << offer.error().message;
  EXPECT_EQ(offer->version_text, "1.0.2");
  EXPECT_EQ(offer->url, "u");
  EXPECT_EQ(offer->signature, "s");
}

TEST(UpdateDocumentTest, RefusesDocumentsWithoutAUsableOffer) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"not json", "invalid update document: "},
      {R"({"platforms":{}})", "invalid update document: missing field `version`"},
      {R"({"version":"1.0.2"})", "invalid update document: missing field `platforms`"},
      {R"({"version":"1.0.2","platforms":{"linux-x86_64":{"url":"u"}}})",
       "invalid update document: platforms.linux-x86_64: missing field `signature`"},
      {R"({"version":"../1.0.2","platforms":{}})",
       "invalid update document: version '../1.0.2' is not a semantic version"},
      {R"({"version":"1.0.2","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       "the update document offers no package for linux-x86_64"},
  };
  // Expected texts are prefixes, because the JSON row leaves the rest of its message open. The
  // "../1.0.2" row has no packages either, so it also shows that the version is judged before the
  // package is looked up.
  for (const auto& c : cases) {
    auto offer = parse_update_document(c.text);
    ASSERT_FALSE(offer) << c.text;
    EXPECT_TRUE(offer.error().message.starts_with(c.error)) << offer.error().message;
  }
}

}  // namespace
}  // namespace brindle::desktop::updater
