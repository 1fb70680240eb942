// Reading and writing the manifest's records, JSON and YAML.
#include <gtest/gtest.h>

#include "manifest/manifest.hpp"
#include "utils/formats/json_writer.hpp"

namespace brindle::manifest {
namespace {

std::string service_json(const Service& s) {
  utils::JsonWriter w;
  write_json(w, s);
  return w.take();
}

// A manifest text with one service "web" whose object is `body`.
std::string with_service(const std::string& body) {
  return R"({"version":"1","services":{"web":)" + body + "}}";
}

// Reads through the full JSON-or-YAML path without validation noise.
Result<Manifest> read(const std::string& text) { return Manifest::from_string(text); }

const Service& web(const Manifest& m) { return m.services.at("web"); }

TEST(ServiceRecordTest, MinimalBinaryServiceWritesDefaultsInKeyOrder) {
  auto m = read(with_service(R"({"label":"Web","source":"s","type":"binary","binary":"app"})"));
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(service_json(web(*m)),
            R"({"name":"web","label":"Web","source":"s","resources":{},)"
            R"("health_check":{"method":"http","endpoint":"/health","delay":"0s","interval":"10s","timeout":"3s","retries":3},)"
            R"("restart":{"mode":"limited","attempts":3,"delay":"15s","max_delay":"5m"},)"
            R"("shutdown_timeout":"5s","type":"binary","binary":"app","env":{},"args":[]})");
}

TEST(ServiceRecordTest, StaticServiceDefaults) {
  auto m = read(with_service(R"({"label":"S","source":"s","type":"static","port":8080})"));
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(service_json(web(*m)),
            R"({"name":"web","label":"S","source":"s","resources":{},)"
            R"("health_check":{"method":"http","endpoint":"/health","delay":"0s","interval":"10s","timeout":"3s","retries":3},)"
            R"("restart":{"mode":"limited","attempts":3,"delay":"15s","max_delay":"5m"},)"
            R"("shutdown_timeout":"5s","type":"static","port":8080,"root_path":"/","index_file":"index.html",)"
            R"("spa_mode":false,"runtime_config":{}})");
}

// Parse failures: the message after "Failed to parse as JSON or YAML: ".
TEST(ServiceRecordTest, ReadingErrors) {
  struct Case {
    std::string service;
    std::string expected;  // start of the reader's message (before " at line")
  };
  const Case cases[] = {
      {R"({"label":"a","source":"s","type":"Static"})", "services.web.type: unknown variant `Static`, expected `binary` or `static`"},
      {R"({"label":"a","source":"s","type":2})", "services.web.type: invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"source":"s"})", "services.web: missing field `label`"},
      {R"({"label":"a"})", "services.web: missing field `source`"},
      {R"({"label":"a","source":"s"})", "services.web: missing field `type`"},
      {R"({"label":"a","source":"s","type":"static"})", "services.web: missing field `port`"},
      {R"({"label":"a","source":"s","type":"binary","type":"binary"})", "services.web: duplicate field `type`"},
      {R"({"label":"a","source":"s","type":"static","port":70000})", "services.web.port: invalid value: integer `70000`, expected u16"},
      {R"({"label":"a","source":"s","type":"binary","binary":"b","env":{"P":"8080","Q":8080}})", "services.web.env.Q: invalid type: integer `8080`, expected a string"},
      {R"({"label":"a","source":"s","type":"static","port":1,"spa_mode":"true"})", "services.web.spa_mode: invalid type: string \"true\", expected a boolean"},
      {R"({"label":"a","source":"s","type":"static","port":null})", "services.web.port: invalid type: null, expected u16"},
      {R"({"label":"a","source":"s","type":"binary","binary":"b","restart":{"mode":"Always"}})", "services.web.restart.mode: unknown variant `Always`, expected one of `never`, `limited`, `always`"},
      {R"({"label":"a","source":"s","type":"binary","binary":"b","restart":null})", "services.web.restart: invalid type: null, expected struct RestartConfig"},
      // The array forms are JSON's only; the YAML re-read rejects them.
      {R"({"label":"a","source":"s","type":"binary","binary":"b","restart":["always",1,"1s","1s","x"]})", "services.web.restart: invalid type: sequence, expected struct RestartConfig"},
      {R"({"label":"a","source":"s","type":"binary","binary":"b","health_check":{}})", "services.web.health_check: missing field `method`"},
      {R"({"label":"a","source":"s","type":"binary","binary":"b","health_check":{"method":"grpc"}})", "services.web.health_check.method: unknown variant `grpc`, expected one of `http`, `tcp`, `exec`, `logpattern`"},
      {R"({"label":"a","source":"s","type":"binary","binary":"b","health_check":{"method":4}})", "services.web.health_check.method: invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"label":"a","source":"s","type":"binary","binary":"b","health_check":{"method":"http"}})", "services.web.health_check: missing field `endpoint`"},
      {R"({"label":"a","source":"s","type":"binary","binary":"b","health_check":{"method":"exec"}})", "services.web.health_check: missing field `command`"},
      {R"({"label":"a","source":"s","type":"binary","binary":"b","health_check":{"method":"logpattern"}})", "services.web.health_check: missing field `pattern`"},
      {R"({"label":"a","source":"s","type":"binary","binary":"b","health_check":{"method":"tcp","port":70000}})", "services.web.health_check.port: invalid value: integer `70000`, expected u16"},
      {R"({"label":"a","source":"s","type":"binary","binary":"b","health_check":{"method":"tcp","retries":-1}})", "services.web.health_check.retries: invalid value: integer `-1`, expected u32"},
      {R"({"label":"a","source":"s","type":"binary","binary":"b","health_check":{"method":"exec","command":[],"expected_exit_code":2147483648}})", "services.web.health_check.expected_exit_code: invalid value: integer `2147483648`, expected i32"},
      // YAML takes the numbers as texts, then meets the second key.
      {R"({"label":"a","source":"s","type":"binary","binary":"b","health_check":{"method":"tcp","delay":1,"delay":2}})", "services.web.health_check: duplicate field `delay`"},
      {R"({"label":"a","source":"s","type":"binary","binary":"b","health_check":{"method":"tcp","method":"tcp"}})", "services.web.health_check: duplicate field `method`"},
      {R"({"label":"a","source":"s","type":"binary","variants":{"linux":null}})", "services.web.variants.linux: invalid type: null, expected struct ServiceVariant"},
      {R"({"label":"a","source":"s","type":"binary","variants":{"linux":{"source":"a","source":"b"}}})", "services.web.variants.linux: duplicate field `source`"},
      {R"({"label":"a","source":"s","type":"binary","variants":{"linux":{"health_check":{}}}})", "services.web.variants.linux.health_check: missing field `method`"},
  };
  for (const auto& c : cases) {
    auto m = read(with_service(c.service));
    ASSERT_FALSE(m) << c.service;
    EXPECT_EQ(m.error().kind(), BrindleError::Kind::Manifest);
    std::string prefix = "Failed to parse as JSON or YAML: " + c.expected + " at line ";
    EXPECT_EQ(m.error().message().substr(0, prefix.size()), prefix) << c.service;
  }
}

TEST(ServiceRecordTest, LenientReadings) {
  struct Case {
    std::string service;
    std::function<void(const Service&)> check;
  };
  const Case cases[] = {
      {R"({"label":"a","source":"s","type":1,"port":1})", [](const Service& s) { EXPECT_EQ(s.service_type(), ServiceType::Static); }},
      {R"({"type":"binary","label":"a","source":"s","binary":"b","root_path":"/x","runtime_config":{"a":"b"}})",
       [](const Service& s) { EXPECT_TRUE(s.config.binary()); }},
      {R"({"label":"a","source":"s","type":"binary","binary":"b","port":null,"description":null,"variants":null})",
       [](const Service& s) {
         EXPECT_FALSE(s.config.binary()->port);
         EXPECT_FALSE(s.description);
         EXPECT_FALSE(s.variants);
       }},
      {R"({"name":"frontend","label":"","source":"s","type":"binary","binary":"b","Label":"x"})",
       [](const Service& s) {
         EXPECT_EQ(s.name, "frontend");
         EXPECT_EQ(s.label, "");
       }},
      {R"({"label":"a","source":"s","type":"binary","binary":"b","health_check":{"method":"tcp","endpoint":"/x","junk":1,"Delay":"9s"}})",
       [](const Service& s) {
         EXPECT_EQ(s.health_check.method.value.index(), 1u);
         EXPECT_EQ(s.health_check.delay, "0s");
       }},
      {R"({"label":"a","source":"s","type":"binary","binary":"b","health_check":{"method":"http","endpoint":"/h","expected_status":[]}})",
       [](const Service& s) {
         auto& http = std::get<HealthCheckMethod::Http>(s.health_check.method.value);
         ASSERT_TRUE(http.expected_status);
         EXPECT_TRUE(http.expected_status->empty());
       }},
      {R"({"label":"a","source":"s","type":"binary","binary":"b","restart":["always"]})",
       [](const Service& s) {
         EXPECT_EQ(s.restart.mode, RestartMode::Always);
         EXPECT_EQ(s.restart.attempts, 3u);
       }},
      {R"({"label":"a","source":"s","type":"binary","binary":"b","restart":{"mode":{"never":null}}})",
       [](const Service& s) { EXPECT_EQ(s.restart.mode, RestartMode::Never); }},
      {R"({"label":"a","source":"s","type":"binary","variants":{"linux":{"source":null,"name":"x","type":"static"}}})",
       [](const Service& s) {
         const auto& v = s.variants->at("linux");
         EXPECT_FALSE(v.source);
         EXPECT_FALSE(v.config);  // static without port: no configuration, no error
       }},
      {R"({"label":"a","source":"s","type":"binary","variants":{"linux":{"env":{"A":"1"}}}})",
       [](const Service& s) { EXPECT_FALSE(s.variants->at("linux").config); }},
  };
  for (const auto& c : cases) {
    auto m = read(with_service(c.service));
    ASSERT_TRUE(m) << c.service << ": " << m.error().to_string();
    c.check(web(*m));
  }
}

TEST(ServiceRecordTest, WrittenFormsOfParts) {
  struct Case {
    std::string service;
    std::string expected_fragment;
  };
  const Case cases[] = {
      {R"("health_check":{"method":"tcp"})", R"("health_check":{"method":"tcp","delay":"0s","interval":"10s","timeout":"3s","retries":3})"},
      {R"("health_check":{"method":"logpattern","pattern":"ok"})", R"({"method":"logpattern","pattern":"ok","indicates_health":true,)"},
      {R"("health_check":{"method":"exec","command":["a","b"],"expected_exit_code":-2})", R"({"method":"exec","command":["a","b"],"expected_exit_code":-2,)"},
      {R"("health_check":{"method":"http","endpoint":"/h","expected_status":null})", R"({"method":"http","endpoint":"/h","delay")"},
      {R"("resources":{"cpu":2,"memory":null})", R"("resources":{"cpu":2.0})"},
      {R"("resources":{"cpu":0.5,"memory":"512MB","disk":"1GB"})", R"("resources":{"memory":"512MB","cpu":0.5,"disk":"1GB"})"},
      {R"("restart":{"delay":"10m","max_delay":"1m"})", R"("restart":{"mode":"limited","attempts":3,"delay":"10m","max_delay":"1m"})"},
      {R"("variants":{"linux":{"restart":{},"source":"v"}})", R"("variants":{"linux":{"source":"v","restart":{"mode":"limited","attempts":3,"delay":"15s","max_delay":"5m"}}})"},
      {R"("variants":{"linux":{"type":"binary","port":1}})", R"("variants":{"linux":{"type":"binary","port":1,"env":{},"args":[]}})"},
  };
  for (const auto& c : cases) {
    auto m = read(with_service(R"({"label":"a","source":"s","type":"binary","binary":"b",)" + c.service + "}"));
    ASSERT_TRUE(m) << c.service << ": " << m.error().to_string();
    EXPECT_NE(service_json(web(*m)).find(c.expected_fragment), std::string::npos)
        << service_json(web(*m)) << "\nwanted: " << c.expected_fragment;
  }
}

TEST(ServiceRecordTest, ArrayFormsInJson) {
  struct Case {
    std::string part;
    std::string expected;  // empty: reads
  };
  const Case cases[] = {
      {R"("restart":["always"])", ""},
      {R"("restart":["always",1,"1s","1s","x"])", "invalid length 5, expected struct RestartConfig with 4 elements"},
      {R"("resources":["1GB"])", "invalid length 1, expected struct ResourceConfig with 3 elements"},
      {R"("resources":["1GB",0.5,null])", ""},
      {R"("resources":["1GB",0.5,null,1])", "invalid length 4, expected struct ResourceConfig with 3 elements"},
  };
  for (const auto& c : cases) {
    auto m = Manifest::from_json(with_service(R"({"label":"a","source":"s","type":"binary","binary":"b",)" + c.part + "}"));
    if (c.expected.empty()) {
      EXPECT_TRUE(m) << c.part << ": " << m.error().to_string();
    } else {
      ASSERT_FALSE(m) << c.part;
      EXPECT_EQ(m.error().message, c.expected);
    }
  }
}

TEST(ServiceRecordTest, CopiesAreIndependent) {
  auto m = read(with_service(R"({"label":"a","source":"s","type":"binary","binary":"b","env":{"A":"1"}})"));
  ASSERT_TRUE(m);
  Service copy = web(*m);
  copy.config.binary()->env["A"] = "2";
  EXPECT_EQ(web(*m).config.binary()->env.at("A"), "1");
}

TEST(HealthCheckTest, HttpUrl) {
  struct Case {
    HealthCheckMethod method;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{HealthCheckMethod::Http{"/health", {}}}, "http://localhost:9000/health"},
      {{HealthCheckMethod::Http{"health", {}}}, "http://localhost:9000health"},
      {{HealthCheckMethod::Http{"", {}}}, "http://localhost:9000"},
      {{HealthCheckMethod::Tcp{}}, std::nullopt},
      {{HealthCheckMethod::Exec{}}, std::nullopt},
      {{HealthCheckMethod::LogPattern{}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.method.http_url(9000), c.expected);
  HealthCheckConfig def;
  EXPECT_EQ(*def.delay_duration(), std::chrono::nanoseconds(0));
  EXPECT_EQ(*def.timeout_duration(), std::chrono::seconds(3));
}

}  // namespace
}  // namespace brindle::manifest
