// Loading manifests from text: JSON, the YAML re-read, names, validation.
#include "manifest/manifest.hpp"
#include "utils/text/duration.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "manifest/decoding.hpp"
#include "support/log_capture.hpp"
#include "utils/formats/parse.hpp"

namespace brindle::manifest {
namespace {

constexpr std::string_view kParseFailed = "Manifest error: Failed to parse as JSON or YAML: ";

TEST(ManifestTest, EmptyServicesRoundTrip) {
  auto m = Manifest::from_string(R"({"version":"1.0","services":{}})");
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_TRUE(m->services.empty());
  EXPECT_FALSE(m->source);
  EXPECT_FALSE(m->applied_at);
  EXPECT_EQ(m->to_json(), R"({"version":"1.0","services":{}})");
  auto yaml = Manifest::from_string("version: \"1.0\"\nservices: {}\n");
  ASSERT_TRUE(yaml);
  EXPECT_EQ(*yaml, *m);
}

TEST(ManifestTest, LogsParsing) {
  testing::LogCapture logs;
  (void)Manifest::from_string(R"({"version":"1","services":{}})");
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Parsing manifest string"));
}

TEST(ManifestTest, NamesFilledFromKeys) {
  auto m = Manifest::from_string(
      R"({"version":"1","services":{"web":{"label":"W","source":"s","type":"binary","binary":"b"},)"
      R"("api":{"name":"frontend","label":"A","source":"s","type":"binary","binary":"b"}}})");
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->services.at("web").name, "web");
  EXPECT_EQ(m->services.at("api").name, "frontend");
}

TEST(ManifestTest, KeepsDocumentSourceAndAppliedAt) {
  auto m = Manifest::from_string(
      R"({"version":"1","services":{},"source":"x","applied_at":"2025-01-02T05:04:05.123+02:00","kind":"K"})");
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->source, "x");
  EXPECT_EQ(m->to_json(), R"({"version":"1","services":{},"source":"x","applied_at":"2025-01-02T03:04:05.123Z"})");
  auto null_at = Manifest::from_string(R"({"version":"1","services":{},"applied_at":null})");
  ASSERT_TRUE(null_at);
  EXPECT_FALSE(null_at->applied_at);
}

TEST(ManifestTest, LaterDuplicateServiceReplacesEarlier) {
  auto m = Manifest::from_string(
      R"({"version":"1","services":{"web":{"label":"one","source":"s","type":"binary","binary":"b"},)"
      R"("web":{"label":"two","source":"s","type":"binary","binary":"b"}}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->services.at("web").label, "two");
}

TEST(ManifestTest, YamlReadings) {
  struct Case {
    std::string text;
    std::function<void(const Manifest&)> check;
  };
  const std::string svc = "services:\n  web:\n    source: s\n    type: binary\n    binary: b\n";
  const Case cases[] = {
      {"version: 1.0\nservices: {}\n", [](const Manifest& m) { EXPECT_EQ(m.version, "1.0"); }},
      {"version: 1\nservices:\n", [](const Manifest& m) { EXPECT_TRUE(m.services.empty()); }},
      {"version: '1'\n" + svc + "    label: ~\n", [](const Manifest& m) { EXPECT_EQ(m.services.at("web").label, "~"); }},
      {"version: '1'\n" + svc + "    label: 123\n", [](const Manifest& m) { EXPECT_EQ(m.services.at("web").label, "123"); }},
      {"version: '1'\n" + svc + "    label:\n", [](const Manifest& m) { EXPECT_EQ(m.services.at("web").label, ""); }},
      {"version: '1'\n" + svc + "    label: l\n    restart:\n",
       [](const Manifest& m) { EXPECT_EQ(m.services.at("web").restart, RestartConfig{}); }},
      {"version: '1'\n" + svc + "    label: l\n    resources:\n",
       [](const Manifest& m) { EXPECT_EQ(m.services.at("web").resources, ResourceConfig{}); }},
      {"version: '1'\n" + svc + "    label: l\n    description: ~\n    variants:\n",
       [](const Manifest& m) {
         EXPECT_FALSE(m.services.at("web").description);
         EXPECT_FALSE(m.services.at("web").variants);
       }},
      {"version: '1'\n" + svc + "    label: l\n    restart:\n      mode: !never\n      delay: ~\n      max_delay: 30\n",
       [](const Manifest& m) {
         const auto& r = m.services.at("web").restart;
         EXPECT_EQ(r.mode, RestartMode::Never);
         EXPECT_EQ(r.delay, "~");
         EXPECT_EQ(r.max_delay, "30");
       }},
      {"version: '1'\n" + svc + "    label: l\n    resources:\n      memory: 512\n      cpu: 0.5\n      disk: ~\n",
       [](const Manifest& m) {
         const auto& r = m.services.at("web").resources;
         EXPECT_EQ(r.memory, "512");
         EXPECT_EQ(r.cpu, 0.5f);
         EXPECT_FALSE(r.disk);
       }},
      {"version: '1'\n" + svc + "    label: l\n    port: ~\n    env:\n      A: '8080'\n",
       [](const Manifest& m) {
         const auto& b = *m.services.at("web").config.binary();
         EXPECT_FALSE(b.port);
         EXPECT_EQ(b.env.at("A"), "8080");
       }},
      {"version: '1'\n" + svc + "    label: l\n    health_check:\n      method: tcp\n      delay: 5\n",
       [](const Manifest& m) { EXPECT_EQ(m.services.at("web").health_check.delay, "5"); }},
      {"version: '1'\n" + svc + "    label: l\n    variants:\n      linux:\n",
       [](const Manifest& m) { EXPECT_EQ(m.services.at("web").variants->at("linux"), ServiceVariant{}); }},
      // A JSON text whose version is a number reads through YAML as text.
      {R"({"version":1,"services":{}})", [](const Manifest& m) { EXPECT_EQ(m.version, "1"); }},
  };
  for (const auto& c : cases) {
    // Reading only: some of these values would not pass validation.
    auto m = utils::parse_json_or_yaml<Manifest>(c.text);
    ASSERT_TRUE(m) << c.text << "\n" << m.error().to_string();
    c.check(*m);
  }
}

TEST(ManifestTest, ParseErrors) {
  struct Case {
    std::string text;
    std::string expected;  // after the parse-failed prefix
  };
  const std::string svc = "version: '1'\nservices:\n  web:\n    label: l\n    source: s\n    type: binary\n    binary: b\n";
  const Case cases[] = {
      {"version: \"1\"\nservices:\n  web:\n    source: x\n    type: binary\n",
       "services.web: missing field `label` at line 4 column 5"},
      {R"({"version":"1"})", "missing field `services` at line 1 column 1"},
      {"services: {}\n", "missing field `version` at line 1 column 1"},
      {"---\n", "missing field `version` at line 2 column 1"},
      {"version: 1\nversion: 2\nservices: {}\n", "duplicate field `version` at line 2 column 1"},
      {"", "EOF while parsing a value"},
      {"# only a comment\n", "EOF while parsing a value"},
      {"version: '1'\nservices: {}\n---\nb: 2\n", "deserializing from YAML containing more than one document is not supported"},
      {svc + "    restart: ~\n", "services.web.restart: invalid type: null, expected struct RestartConfig at line 8 column 14"},
      {svc + "    restart: ''\n", "services.web.restart: invalid type: string \"\", expected struct RestartConfig at line 8 column 14"},
      {svc + "    restart: []\n", "services.web.restart: invalid type: sequence, expected struct RestartConfig at line 8 column 14"},
      {svc + "    restart:\n      mode:\n", "services.web.restart.mode: unknown variant ``, expected one of `never`, `limited`, `always` at line 9 column 12"},
      {svc + "    restart:\n      attempts: '3'\n", "services.web.restart.attempts: invalid type: string \"3\", expected u32 at line 9 column 17"},
      {svc + "    health_check:\n", "services.web.health_check: missing field `method` at line 8 column 18"},
      {svc + "    env:\n      A: 8080\n", "services.web.env.A: invalid type: integer `8080`, expected a string at line 9 column 10"},
      {svc + "    env:\n      A:\n", "services.web.env.A: invalid type: null, expected a string at line 9 column 9"},
      {svc + "    args: [1]\n", "services.web.args[0]: invalid type: integer `1`, expected a string at line 8 column 12"},
      // Inside the type-specific part an empty value is a null, not an empty list.
      {svc + "    args:\n", "services.web.args: invalid type: null, expected a sequence at line 8 column 10"},
      {svc + "    port: '80'\n", "services.web.port: invalid type: string \"80\", expected u16 at line 8 column 11"},
      {svc + "    health_check:\n      method: exec\n      command: [1]\n",
       "services.web.health_check.command[0]: invalid type: integer `1`, expected a string at line 10 column 17"},
  };
  for (const auto& c : cases) {
    auto m = Manifest::from_string(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().to_string(), std::string(kParseFailed) + c.expected) << c.text;
  }
}

TEST(ManifestTest, ValidationErrors) {
  struct Case {
    std::string service;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"label":"a","source":"","type":"binary","port":0})", "Service 'web' must have a 'source' field"},
      {R"({"label":"a","source":"s","type":"static","port":0})", "Service 'web' has invalid port: 0 (port 0 is not allowed)"},
      {R"({"label":"a","source":"s","type":"binary"})", "Service 'web' of type 'binary' must have 'binary' field or variants"},
      {R"({"label":"a","source":"s","type":"binary","binary":"b","port":0})", "Service 'web' has invalid port: 0 (port 0 is not allowed)"},
      {R"({"label":"a","source":"s","type":"binary","binary":"b","restart":{"delay":""}})",
       "Service 'web': Configuration error: Invalid restart delay configuration '': value was empty"},
      {R"({"label":"a","source":"s","type":"binary","binary":"b","restart":{"delay":"abc","max_delay":"x"}})",
       "Service 'web': Configuration error: Invalid restart delay configuration 'abc': expected number at 0"},
      {R"({"label":"a","source":"s","type":"binary","binary":"b","restart":{"max_delay":"5"}})",
       "Service 'web': Configuration error: Invalid restart max_delay configuration '5': time unit needed, for example 5sec or 5ms"},
      // JSON rejects the number; the YAML re-read takes it as the text "30".
      {R"({"label":"a","source":"s","type":"binary","binary":"b","restart":{"delay":30}})",
       "Service 'web': Configuration error: Invalid restart delay configuration '30': time unit needed, for example 30sec or 30ms"},
      // 2^64 seconds once wrapped around to a valid zero.
      {R"({"label":"a","source":"s","type":"binary","binary":"b","restart":{"delay":"18446744073709551616s"}})",
       "Service 'web': Configuration error: Invalid restart delay configuration '18446744073709551616s': " +
           std::string(utils::duration_errors::kTooLarge)},
      // Read where they are used, these passed and their defaults were used
      // in their place.
      {R"({"label":"a","source":"s","type":"binary","binary":"b","shutdown_timeout":"soon"})",
       "Service 'web': invalid shutdown_timeout 'soon': expected number at 0"},
      {R"({"label":"a","source":"s","type":"binary","binary":"b","shutdown_timeout":"5"})",
       "Service 'web': invalid shutdown_timeout '5': time unit needed, for example 5sec or 5ms"},
      {R"({"label":"a","source":"s","type":"binary","binary":"b","health_check":{"method":"tcp","delay":"x"}})",
       "Service 'web': invalid health_check.delay 'x': expected number at 0"},
      {R"({"label":"a","source":"s","type":"binary","binary":"b","health_check":{"method":"tcp","interval":""}})",
       "Service 'web': invalid health_check.interval '': value was empty"},
      {R"({"label":"a","source":"s","type":"binary","binary":"b","health_check":{"method":"tcp","timeout":"3"}})",
       "Service 'web': invalid health_check.timeout '3': time unit needed, for example 3sec or 3ms"},
  };
  for (const auto& c : cases) {
    auto m = Manifest::from_string(R"({"version":"1","services":{"web":)" + c.service + "}}");
    ASSERT_FALSE(m) << c.service;
    EXPECT_EQ(m.error().kind(), BrindleError::Kind::Manifest);
    EXPECT_EQ(m.error().message(), c.expected) << c.service;
  }
  auto empty_version = Manifest::from_string(R"({"version":"","services":{"web":{"label":"a","source":"","type":"binary"}}})");
  ASSERT_FALSE(empty_version);
  EXPECT_EQ(empty_version.error().to_string(), "Manifest error: Manifest version cannot be empty");
}

// A name apart from its key once made the engine start and stop one service
// on alternate cycles, and names that are no path component failed every
// cycle: both are refused when the manifest is read.
TEST(ManifestTest, ServiceNamesUnusableOrTakenTwiceAreRefused) {
  constexpr std::string_view kService = R"("label":"a","source":"s","type":"binary","binary":"b")";
  auto service = [&](std::string_view name_field) { return fmt::format("{{{}{}}}", name_field, kService); };
  struct Case {
    std::string services;
    std::string expected;
  };
  const Case cases[] = {
      {fmt::format(R"("api":{},"frontend":{})", service(R"("name":"frontend",)"), service("")),
       "Duplicate service name 'frontend'"},
      {fmt::format(R"("a":{},"b":{})", service(R"("name":"x",)"), service(R"("name":"x",)")),
       "Duplicate service name 'x'"},
      {fmt::format(R"("up":{})", service(R"("name":"..",)")),
       R"(Invalid service name "..": must be a single path component)"},
      {fmt::format(R"("here":{})", service(R"("name":".",)")),
       R"(Invalid service name ".": must be a single path component)"},
      {fmt::format(R"("a/b":{})", service("")), R"(Invalid service name "a/b": must be a single path component)"},
      {fmt::format(R"("":{})", service("")), R"(Invalid service name "": must be a single path component)"},
      {fmt::format(R"("nul":{})", service(R"("name":"a\u0000b",)")),
       R"(Invalid service name "a\0b": must be a single path component)"},
  };
  for (const auto& c : cases) {
    const std::string text = R"({"version":"1","services":{)" + c.services + "}}";
    auto m = Manifest::from_string(text);
    ASSERT_FALSE(m) << text;
    EXPECT_EQ(m.error().kind(), BrindleError::Kind::Manifest);
    EXPECT_EQ(m.error().message(), c.expected) << text;
    // The JSON reader alone (posted bodies) leaves names empty; the check
    // fills them from the keys as the pipeline does.
    auto loose = Manifest::from_json(text);
    ASSERT_TRUE(loose) << text;
    auto names = loose->validate_service_names();
    ASSERT_FALSE(names) << text;
    EXPECT_EQ(names.error().message(), c.expected) << text;
  }
  auto apart = Manifest::from_string(fmt::format(R"({{"version":"1","services":{{"api":{}}}}})", service(R"("name":"frontend",)")));
  EXPECT_TRUE(apart) << apart.error().to_string();
}

TEST(ManifestTest, ValidationPasses) {
  const std::string services[] = {
      R"({"label":"a","source":"s","type":"static","port":1,"variants":{}})",
      R"({"label":"a","source":"s","type":"binary","variants":{}})",
      R"({"label":"a","source":"s","type":"binary","variants":{"darwin":{"binary":"x"}}})",
      R"({"label":"a","source":"s","type":"binary","binary":"b"})",
      R"({"label":"a","source":"s","type":"binary","binary":"b","restart":{"mode":"limited","attempts":0,"delay":"0s","max_delay":"0s"}})",
  };
  for (const auto& s : services) {
    auto m = Manifest::from_string(R"({"version":" ","services":{"web":)" + s + "}}");
    EXPECT_TRUE(m) << s << ": " << m.error().to_string();
  }
}

TEST(ManifestTest, JsonOnlyReadingSkipsYamlAndValidation) {
  // Fails JSON rules (number for a text) and is not re-read.
  auto strict = Manifest::from_json(R"({"version":1,"services":{}})");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().path, "version");
  EXPECT_EQ(strict.error().message, "invalid type: integer `1`, expected a string");
  // Not validated: an empty version is accepted, names stay empty.
  auto loose = Manifest::from_json(R"({"version":"","services":{"w":{"label":"a","source":"","type":"binary"}}})");
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->services.at("w").name, "");
  // Array form.
  auto array = Manifest::from_json(R"(["1",{}])");
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().message, "invalid length 2, expected struct Manifest with 4 elements");
  auto full = Manifest::from_json(R"(["1",{},null,null])");
  EXPECT_TRUE(full);
}

}  // namespace
}  // namespace brindle::manifest
