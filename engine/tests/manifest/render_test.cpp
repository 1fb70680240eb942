// Rendering a manifest's templates with host values.
#include "manifest/render.hpp"

#include <gtest/gtest.h>

#include "manifest/overrides.hpp"
#include "support/log_capture.hpp"
#include "utils/os/platform.hpp"

namespace brindle::manifest {
namespace {

constexpr std::string_view kSecret = "6f1c2a7e-4b1d-4c3e-9a55-0d2e8c1f7b90";

HostVars host() { return HostVars{"linux", "amd64", "192.168.1.20", "/home/a&b", std::string(kSecret)}; }
OrchestratorVars orchestrator() { return OrchestratorVars{"0.1.0", "/var/data", "/var/cache"}; }

Service binary(std::string name, std::string source, StringMap env, std::vector<std::string> args,
               std::optional<std::uint16_t> port = std::nullopt) {
  Service s;
  s.name = std::move(name);
  s.label = "L";
  s.source = std::move(source);
  s.config.value = ServiceConfig::Binary{port, "app", std::move(env), std::move(args)};
  return s;
}

// Renders `text` as the one argument of a binary service.
Result<std::string> render_arg(const std::string& text, Service s = binary("web", "src", {}, {})) {
  s.config.binary()->args = {text};
  ManifestVars vars{host(), orchestrator(), "2.0"};
  if (auto r = s.render_with(vars); !r) return unexpected(std::move(r).error());
  return s.config.binary()->args[0];
}

TEST(RenderTest, Variables) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"no templates here", "no templates here"},
      {"{{HostPlatform}}-{{HostArch}} {{HostLanIp}}", "linux-amd64 192.168.1.20"},
      {"{{HostHomeDir}} {{{HostHomeDir}}}", "/home/a&amp;b /home/a&b"},
      {"{{HostTransientSecret}}", std::string(kSecret)},
      {"{{OrchestratorVersion}} {{OrchestratorDataDir}} {{OrchestratorCacheDir}}", "0.1.0 /var/data /var/cache"},
      {"{{ManifestVersion}} {{ServiceName}} {{ServicePort}}", "2.0 frontend 0"},
      {"{{ServiceDataDir}} {{ServiceCacheDir}}", "/var/data/services/frontend /var/cache/services/frontend"},
      {"[{{Nope}}{{hostPlatform}}]", "[]"},
      {"{{#each this}}{{@key}},{{/each}}",
       "HostArch,HostHomeDir,HostLanIp,HostPlatform,HostTransientSecret,ManifestVersion,OrchestratorCacheDir,"
       "OrchestratorDataDir,OrchestratorVersion,ServiceCacheDir,ServiceDataDir,ServiceName,ServicePort,"},
      {"{{#if (eq HostPlatform \"linux\")}}--linux{{/if}}", "--linux"},
  };
  for (const auto& c : cases) {
    // Declared under some other key: the name field is what counts.
    auto out = render_arg(c.text, binary("frontend", "src", {}, {}));
    ASSERT_TRUE(out) << c.text << ": " << out.error().to_string();
    EXPECT_EQ(*out, c.expected) << c.text;
  }
  EXPECT_EQ(*render_arg("{{ServicePort}}", binary("web", "src", {}, {}, 8080)), "8080");
}

TEST(RenderTest, RendersSourceEnvArgsAndRuntimeConfigValues) {
  Manifest m;
  m.version = "3";
  m.services.emplace("api", binary("api", "https://h/{{HostArch}}.tgz", {{"{{KEY}}", "{{ServicePort}}:{{HostLanIp}}"}},
                                   {"--dir", "{{ServiceDataDir}}"}, 9000));
  Service site;
  site.name = "site";
  site.label = "{{ServiceName}}";
  site.source = "s";
  site.config.value = ServiceConfig::Static{3000, "/{{ServiceName}}", "index.html", false,
                                            {{"api", "http://{{HostLanIp}}:{{ServicePort}}"}}};
  m.services.emplace("site", site);
  auto r = m.render_with(host(), orchestrator());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(&r->get(), &m);
  const auto& api = m.services.at("api");
  EXPECT_EQ(api.source, "https://h/amd64.tgz");
  EXPECT_EQ(api.config.binary()->env, (StringMap{{"{{KEY}}", "9000:192.168.1.20"}}));
  EXPECT_EQ(api.config.binary()->args, (std::vector<std::string>{"--dir", "/var/data/services/api"}));
  const auto& rendered_site = m.services.at("site");
  EXPECT_EQ(rendered_site.config.static_site()->runtime_config.at("api"), "http://192.168.1.20:3000");
  EXPECT_EQ(rendered_site.config.static_site()->root_path, "/{{ServiceName}}");
  EXPECT_EQ(rendered_site.label, "{{ServiceName}}");
}

TEST(RenderTest, FailureNamesTheFieldAndStopsThere) {
  Service s = binary("web", "src", {}, {"{{HostArch}}", "{{#if}}", "{{HostArch}}"});
  auto r = s.render_with(ManifestVars{host(), orchestrator(), "1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), BrindleError::Kind::Template);
  EXPECT_EQ(r.error().to_string(),
            "Template error: Failed to render args[1]: unclosed block `{{#if}}` at line 1 column 1");
  EXPECT_EQ(s.config.binary()->args, (std::vector<std::string>{"amd64", "{{#if}}", "{{HostArch}}"}));

  struct Case {
    Service service;
    std::string expected;
  };
  Service site;
  site.name = "site";
  site.source = "s";
  site.config.value = ServiceConfig::Static{1, "/", "i", false, {{"key", "{{x"}}};
  const Case cases[] = {
      {binary("web", "src", {{"PORT", "{{nope 1}}"}}, {}),
       "Template error: Failed to render env.PORT: unknown helper `nope` at line 1 column 1"},
      {site, "Template error: Failed to render runtime_config.key: unclosed tag at line 1 column 1"},
      {binary("web", "a {{/if}}", {}, {}),
       "Template error: Failed to render source: unmatched block: `{{/if}}` closes nothing at line 1 column 3"},
  };
  for (const auto& c : cases) {
    Service copy = c.service;
    auto failed = copy.render_with(ManifestVars{host(), orchestrator(), "1"});
    ASSERT_FALSE(failed) << c.expected;
    EXPECT_EQ(failed.error().to_string(), c.expected);
  }
}

TEST(RenderTest, FailedSourceStopsTheManifest) {
  Manifest m;
  m.version = "1";
  for (std::string name : {"a", "b", "c", "d"}) {
    m.services.emplace(name, binary(name, name == "c" ? "{{" : "src", {{"V", "{{HostArch}}"}}, {}));
  }
  auto r = m.render_with(host(), orchestrator());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to render source: unclosed tag at line 1 column 1");
  bool after_failure = false;
  for (const auto& [name, service] : m.services) {
    const std::string& value = service.config.binary()->env.at("V");
    if (name == "c") {
      EXPECT_EQ(value, "{{HostArch}}");
      after_failure = true;
    } else {
      EXPECT_EQ(value, after_failure ? "{{HostArch}}" : "amd64") << name;
    }
  }
}

// Overrides come before rendering: their templates are rendered too.
TEST(RenderTest, OverrideValuesAreRenderedAfterwards) {
  Manifest m;
  m.version = "1";
  m.services.emplace("web", binary("web", "src", {}, {}));
  ServiceOverrides o;
  o.overrides["web"] = ServiceOverride{{{"URL", "http://{{HostLanIp}}:1"}}, MergeStrategy::Merge, {}, MergeStrategy::Merge};
  ASSERT_TRUE(m.override_with(o));
  EXPECT_EQ(m.services.at("web").config.binary()->env.at("URL"), "http://{{HostLanIp}}:1");
  ASSERT_TRUE(m.render_with(host(), orchestrator()));
  EXPECT_EQ(m.services.at("web").config.binary()->env.at("URL"), "http://192.168.1.20:1");
}

TEST(RenderTest, ServiceDirKeepsAbsoluteNameUnderBase) {
  auto ctx = service_context(binary("/etc", "s", {}, {}), ManifestVars{host(), orchestrator(), "1"});
  auto value = [&](std::string_view key) {
    for (const auto& m : ctx.members) {
      if (m.key.text == key) return m.value.text;
    }
    return std::string("<missing>");
  };
  EXPECT_EQ(value("ServiceDataDir"), "/var/data/services//etc");
  EXPECT_EQ(value("ServiceCacheDir"), "/var/cache/services//etc");
}

TEST(RenderTest, PathsThatAreNotUtf8BecomeReplacementCharacters) {
  OrchestratorVars o{"0.1.0", "/data/\xff", "/cache"};
  auto ctx = service_context(binary("web", "s", {}, {}), ManifestVars{host(), o, "1"});
  bool seen = false;
  for (const auto& m : ctx.members) {
    if (m.key.text == "OrchestratorDataDir") {
      EXPECT_EQ(m.value.text, "/data/\xEF\xBF\xBD");
      seen = true;
    }
    if (m.key.text == "ServiceDataDir") {
      EXPECT_EQ(m.value.text, "/data/\xEF\xBF\xBD/services/web");
    }
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(ctx.members.size(), 13u);
}

// The engine's own lines and failure texts never carry the per-run secret.
TEST(RenderTest, SecretStaysOutOfLogsAndErrors) {
  testing::LogCapture logs;
  Manifest m;
  m.version = "1";
  m.services.emplace("web", binary("web", "src", {{"S", "{{HostTransientSecret}}"}},
                                   {"{{log \"x\" level=HostTransientSecret}}"}));
  auto r = m.render_with(host(), orchestrator());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string().find(kSecret), std::string::npos) << r.error().to_string();
  for (const auto& e : logs.events()) {
    EXPECT_EQ(e.message.find(kSecret), std::string::npos) << e.message;
    for (const auto& f : e.fields) EXPECT_EQ(f.value.find(kSecret), std::string::npos);
  }
}

}  // namespace
}  // namespace brindle::manifest
