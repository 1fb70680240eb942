/*
 * Builds the application context and samples its parts: identity, version, icon, assets and
 * authority. A second test passes in a capability with a broken path pattern and expects an error
 * that quotes it.
 */
#include "config/context.hpp"

#include <gtest/gtest.h>

namespace brindle::desktop::config {
namespace {

TEST(ContextTest, ContextOfThisBuildHoldsEveryPart) {
  auto context = build_application_context();
  ASSERT_TRUE(context) << context.error().to_string();
  EXPECT_EQ(context->config.identifier, "com.qdx.brindle");
  EXPECT_EQ(context->package.version, (SemanticVersion{1, 0, 1}));
  EXPECT_EQ(context->window_icon.rgba.size(), 4096u);
  ASSERT_NE(context->assets, nullptr);
  auto start = context->assets->resolve("/");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->key, "/index.html");
  // Window and origin are the same in both checks, so the command with its arguments decides the
  // answer.
  EXPECT_TRUE(context->authority.check("plugin:opener|open_url", "main", "main", Content::local(), {"http://localhost:9/x"}));
  EXPECT_FALSE(context->authority.check("plugin:window|set_title", "main", "main", Content::local(), {}));
}

TEST(ContextTest, PatternThatDoesNotParseFailsTheBuildOfTheContext) {
  ResolvedCapability capability = resolved_capability();
  // The pattern goes into a copy, so the built-in capability used by the other test stays as it
  // was.
  capability.global_scopes["fs"].allow.push_back(
      ScopeValue{ScopeValue::Map{{"path", ScopeValue{std::string("$APPCONFIG/[unclosed")}}}});
  auto context = build_application_context(capability);
  ASSERT_FALSE(context);
  EXPECT_NE(context.error().to_string().find("[unclosed"), std::string::npos) << context.error().to_string();
}

}  // namespace
}  // namespace brindle::desktop::config
