// Variant resolution and the names and labels made from service keys.
#include <gtest/gtest.h>

#include "manifest/manifest.hpp"
#include "utils/os/platform.hpp"

namespace brindle::manifest {
namespace {

// The tests below expect this platform to match the keys "linux" and "linux-amd64", so their
// results hold only on such a host.
const utils::Platform kLinux = utils::Platform::detect();

// A manifest with one service "web": base fields plus `extra` keys.
Manifest with_web(const std::string& extra) {
  // `extra` is spliced in straight after the restart object, so it must be empty or begin with a
  // comma. The closing "}}}" ends the service, the services map and the manifest.
  auto m = Manifest::from_json(
      R"({"version":"1","services":{"web":{"label":"Web","source":"base","type":"binary","binary":"app",)"
      R"("port":8080,"env":{"A":"1"},"args":["--x"],"resources":{"cpu":1.5,"disk":"1G"},)"
      R"("health_check":{"method":"http","endpoint":"/h","interval":"1s"},"restart":{"mode":"always"})" +
      extra + "}}}");
  EXPECT_TRUE(m) << m.error().to_string();
  return *m;
}

// The expected value when no variant applied. The name is set by hand because this service was
// only parsed, while resolve() fills an empty name from the map key.
Service base_without_variants() {
  Service s = with_web("").services.at("web");
  s.name = "web";
  return s;
}

// Manifest::resolve works in place, so the resolved service is read back from `m`, not from the
// result.
Service resolved_web(const std::string& extra) {
  Manifest m = with_web(extra);
  auto r = m.resolve(kLinux);
  EXPECT_TRUE(r);
  return m.services.at("web");
}

TEST(ResolveTest, CombinedKeyHidesBareOs) {
  // Both keys match this platform, but the two variants are not layered: the combined one is used
  // alone and the bare one adds nothing.
  Service s = resolved_web(
      R"(,"variants":{"linux":{"source":"bare","restart":{"mode":"never"}},"linux-amd64":{"source":"combined"}})");
  EXPECT_EQ(s.source, "combined");
  EXPECT_EQ(s.restart.mode, RestartMode::Always);  // only the bare variant had a restart part
  // Resolution drops the variants, so a resolved service can equal base_without_variants().
  EXPECT_FALSE(s.variants);
  EXPECT_EQ(resolved_web(R"(,"variants":{"linux":{"source":"bare"}})").source, "bare");
}

TEST(ResolveTest, KeysThatAreNotThisPlatformLeaveTheBase) {
  // Keys are compared exactly: another name for the architecture, other letter case or a trailing
  // space matches nothing, and that is no error.
  for (std::string key : {"linux-x86_64", "Linux", "darwin", "linux-amd64 ", "LINUX-AMD64"}) {
    EXPECT_EQ(resolved_web(R"(,"variants":{")" + key + R"(":{"source":"other"}})"), base_without_variants()) << key;
  }
  EXPECT_EQ(resolved_web(R"(,"variants":{})"), base_without_variants());
  EXPECT_EQ(resolved_web(R"(,"variants":{"linux-amd64":{}})"), base_without_variants());
}

// A part given by a variant replaces the base's part without merging. The base's port 8080, env,
// args, cpu and disk vanish here because the variant does not repeat them, while source and label,
// which it leaves out, stay.
TEST(ResolveTest, PartsReplaceWholeParts) {
  Service s = resolved_web(R"(,"variants":{"linux-amd64":{"type":"binary","binary":"other",)"
                           R"("resources":{"memory":"1G"},"health_check":{"method":"tcp"}}})");
  const auto* b = s.config.binary();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->binary, "other");
  EXPECT_FALSE(b->port);
  EXPECT_TRUE(b->env.empty());
  EXPECT_TRUE(b->args.empty());
  EXPECT_EQ(s.resources, (ResourceConfig{"1G", std::nullopt, std::nullopt}));
  // A default config with only the method set, so the base's endpoint "/h" and interval "1s" must
  // not survive.
  HealthCheckConfig tcp;
  tcp.method.value = HealthCheckMethod::Tcp{};
  EXPECT_EQ(s.health_check, tcp);
  EXPECT_EQ(s.source, "base");
  EXPECT_EQ(s.label, "Web");
}

TEST(ResolveTest, VariantMayChangeTheServiceType) {
  Service s = resolved_web(R"(,"variants":{"linux":{"type":"static","port":3000}})");
  ASSERT_NE(s.config.static_site(), nullptr);
  EXPECT_EQ(s.config.static_site()->port, 3000);
}

// The variant names the static type but gives no port, so its config is dropped. The rest of the
// variant still applies, and neither parsing nor resolving fails.
TEST(ResolveTest, UnreadableVariantConfigKeepsTheBase) {
  Service s = resolved_web(R"(,"variants":{"linux":{"type":"static","source":"v"}})");
  EXPECT_EQ(s.source, "v");
  EXPECT_EQ(s.config, base_without_variants().config);
}

// Unlike Manifest::resolve, Service::resolve returns a new service, and the one in the manifest
// keeps its source and variants.
TEST(ResolveTest, ServiceResolveLeavesItsSourceUnchanged) {
  Manifest m = with_web(R"(,"variants":{"linux":{"source":"v"}})");
  const Service& original = m.services.at("web");
  auto resolved = original.resolve(kLinux);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->source, "v");
  EXPECT_EQ(original.source, "base");
  EXPECT_TRUE(original.variants);
}

// Only an empty name or label is filled in. The label comes from the key and not from a given
// name, so "web-ui" yields "Web Ui" even beside the name "frontend", and a label of two spaces
// counts as given.
TEST(ResolveTest, NamesAndLabelsFromKeys) {
  struct Case {
    std::string name, label;
    std::string expected_name, expected_label;
  };
  const Case cases[] = {
      {"", "", "web-ui", "Web Ui"},
      {"", "Given", "web-ui", "Given"},
      {"frontend", "", "frontend", "Web Ui"},
      {"", "  ", "web-ui", "  "},
  };
  for (const auto& c : cases) {
    Manifest m;
    m.version = "1";
    Service s;
    s.name = c.name;
    s.label = c.label;
    m.services.emplace("web-ui", s);
    auto r = m.resolve(kLinux);
    ASSERT_TRUE(r);
    // The result refers to the caller's own manifest and not to a copy.
    EXPECT_EQ(&r->get(), &m);
    EXPECT_EQ(m.services.at("web-ui").name, c.expected_name);
    EXPECT_EQ(m.services.at("web-ui").label, c.expected_label);
  }
}

}  // namespace
}  // namespace brindle::manifest
