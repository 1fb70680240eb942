// Service overrides: their JSON form and their application to a manifest.
#include "manifest/overrides.hpp"

#include <gtest/gtest.h>

#include "manifest/manifest.hpp"
#include "support/log_capture.hpp"

namespace brindle::manifest {
namespace {

constexpr std::string_view kServiceTarget = "brindle::manifest::service";

Service binary_service(StringMap env, std::vector<std::string> args) {
  Service s;
  s.name = "web";
  s.label = "Web";
  s.source = "src";
  s.config.value = ServiceConfig::Binary{8080, "app", std::move(env), std::move(args)};
  return s;
}

Service static_service() {
  Service s;
  s.name = "site";
  s.label = "Site";
  s.source = "src";
  s.config.value = ServiceConfig::Static{3000, "/", "index.html", false, {{"k", "v"}}};
  return s;
}

ServiceOverride read_one(const std::string& json) {
  auto o = ServiceOverrides::from_json(R"({"web":)" + json + "}");
  EXPECT_TRUE(o) << json << ": " << o.error().to_string();
  return o ? o->overrides.at("web") : ServiceOverride{};
}

TEST(OverridesJsonTest, Reading) {
  struct Case {
    std::string json;
    ServiceOverride expected;
  };
  using MS = MergeStrategy;
  const Case cases[] = {
      {"{}", {}},
      {R"({"env":{"A":"1"},"env_merge_strategy":"replace","args":["x"],"args_merge_strategy":"merge","other":[1]})",
       {{{"A", "1"}}, MS::Replace, {"x"}, MS::Merge}},
      {R"({"args_merge_strategy":"replace"})", {{}, MS::Merge, {}, MS::Replace}},
      {R"({"env":{"A":"1","A":"2"}})", {{{"A", "2"}}, MS::Merge, {}, MS::Merge}},
      // By position in field order; missing trailing positions take defaults.
      {R"([{"A":"1"},"replace"])", {{{"A", "1"}}, MS::Replace, {}, MS::Merge}},
      {R"([{},"merge",["a","b"],"replace"])", {{}, MS::Merge, {"a", "b"}, MS::Replace}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_one(c.json), c.expected) << c.json;

  auto twice = ServiceOverrides::from_json(R"({"web":{"args":["first"]},"web":{"args":["second"]},"api":{}})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->overrides.size(), 2u);
  EXPECT_EQ(twice->overrides.at("web").args, std::vector<std::string>{"second"});
  auto empty = ServiceOverrides::from_json("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->overrides.empty());
}

TEST(OverridesJsonTest, ReadingErrors) {
  struct Case {
    std::string json;
    std::string expected;  // path and message, without the position
  };
  const Case cases[] = {
      {R"([])", "invalid type: sequence, expected struct ServiceOverrides"},
      {R"(null)", "invalid type: null, expected struct ServiceOverrides"},
      {R"({"web":1})", "web: invalid type: integer `1`, expected struct ServiceOverride"},
      {R"({"web":null})", "web: invalid type: null, expected struct ServiceOverride"},
      {R"({"web":{"env_merge_strategy":"Merge"}})",
       "web.env_merge_strategy: unknown variant `Merge`, expected `merge` or `replace`"},
      {R"({"web":{"args_merge_strategy":"REPLACE"}})",
       "web.args_merge_strategy: unknown variant `REPLACE`, expected `merge` or `replace`"},
      {R"({"web":{"args":[],"args":[]}})", "web: duplicate field `args`"},
      {R"({"web":{"env":{"A":1}}})", "web.env.A: invalid type: integer `1`, expected a string"},
      {R"({"web":{"env":null}})", "web.env: invalid type: null, expected a map"},
      {R"({"web":{"args":"x"}})", "web.args: invalid type: string \"x\", expected a sequence"},
      {R"({"web":{"args":[1]}})", "web.args[0]: invalid type: integer `1`, expected a string"},
      {R"({"web":[{},"merge",[],"merge",1]})", "web: invalid length 5, expected struct ServiceOverride with 4 elements"},
  };
  for (const auto& c : cases) {
    auto o = ServiceOverrides::from_json(c.json);
    ASSERT_FALSE(o) << c.json;
    std::string text = o.error().to_string();
    EXPECT_EQ(text.substr(0, text.find(" at line")), c.expected) << c.json;
  }
  auto positioned = ServiceOverrides::from_json("{\"web\":\n {\"env_merge_strategy\": \"Merge\"}}");
  ASSERT_FALSE(positioned);
  EXPECT_EQ(positioned.error().to_string(),
            "web.env_merge_strategy: unknown variant `Merge`, expected `merge` or `replace` at line 2 column 25");
}

TEST(OverridesJsonTest, WritingHasAllKeysAndReadsBack) {
  ServiceOverrides doc;
  EXPECT_EQ(doc.to_json(), "{}");
  doc.overrides["web"] = ServiceOverride{};
  EXPECT_EQ(doc.to_json(),
            R"({"web":{"env":{},"env_merge_strategy":"merge","args":[],"args_merge_strategy":"merge"}})");
  doc.overrides["web"] = ServiceOverride{{{"A", "x\"y"}}, MergeStrategy::Replace, {"--a", "b"}, MergeStrategy::Replace};
  EXPECT_EQ(doc.to_json(),
            R"({"web":{"env":{"A":"x\"y"},"env_merge_strategy":"replace","args":["--a","b"],)"
            R"("args_merge_strategy":"replace"}})");
  doc.overrides["api"] = ServiceOverride{{}, MergeStrategy::Merge, {"{{HostLanIp}}"}, MergeStrategy::Merge};
  auto back = ServiceOverrides::from_json(doc.to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, doc);
}

TEST(OverridesApplyTest, EnvAndArgs) {
  struct Case {
    ServiceOverride o;
    StringMap env;
    std::vector<std::string> args;
  };
  using MS = MergeStrategy;
  const StringMap base_env{{"A", "1"}, {"B", "2"}};
  const std::vector<std::string> base_args{"--port", "80"};
  const Case cases[] = {
      {{{{"B", "3"}, {"C", "4"}}, MS::Merge, {"--port", "81"}, MS::Merge},
       {{"A", "1"}, {"B", "3"}, {"C", "4"}},
       {"--port", "80", "--port", "81"}},
      {{{{"C", "4"}}, MS::Replace, {"x"}, MS::Replace}, {{"C", "4"}}, {"x"}},
      {{{}, MS::Replace, {}, MS::Replace}, {}, {}},
      {{}, base_env, base_args},
      {{{}, MS::Replace, {"--v"}, MS::Merge}, {}, {"--port", "80", "--v"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.o.apply_env(base_env), c.env);
    EXPECT_EQ(c.o.apply_args(base_args), c.args);
    Service s = binary_service(base_env, base_args);
    ASSERT_TRUE(s.override_with(c.o));
    EXPECT_EQ(s.config.binary()->env, c.env);
    EXPECT_EQ(s.config.binary()->args, c.args);
  }
}

TEST(OverridesApplyTest, StaticServiceWarnsAndStaysUnchanged) {
  testing::LogCapture logs;
  Service s = static_service();
  ASSERT_TRUE(s.override_with(ServiceOverride{{{"A", "1"}}, MergeStrategy::Replace, {}, MergeStrategy::Replace}));
  EXPECT_EQ(s, static_service());
  ASSERT_TRUE(s.override_with(ServiceOverride{}));
  EXPECT_EQ(logs.messages(kServiceTarget),
            (std::vector<std::string>{"Service overrides do not apply to Static services (service: site)",
                                      "Service overrides do not apply to Static services (service: site)"}));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Service overrides do not apply to Static services (service: site)"));
}

TEST(OverridesApplyTest, ManifestMatchesServiceKeysOnly) {
  testing::LogCapture logs;
  Manifest m;
  m.version = "1";
  Service web = binary_service({{"A", "1"}}, {});
  web.name = "frontend";  // declared under "web": the key is what counts
  m.services.emplace("web", web);
  m.services.emplace("site", static_service());
  ServiceOverrides o;
  o.overrides["web"] = ServiceOverride{{{"B", "2"}}, MergeStrategy::Merge, {}, MergeStrategy::Merge};
  o.overrides["frontend"] = ServiceOverride{{}, MergeStrategy::Replace, {}, MergeStrategy::Replace};
  o.overrides["missing"] = ServiceOverride{{}, MergeStrategy::Replace, {}, MergeStrategy::Replace};
  auto r = m.override_with(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(&r->get(), &m);
  EXPECT_EQ(m.services.at("web").config.binary()->env, (StringMap{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(m.services.at("site"), static_service());
  EXPECT_TRUE(logs.events().empty());
}

}  // namespace
}  // namespace brindle::manifest
