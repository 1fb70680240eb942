// manifest parse / load through the harness binary, as a user sees them.
#include <gtest/gtest.h>


#include "support/run_harness.hpp"
#include "support/temp_dir.hpp"

namespace brindle {
namespace {

class ManifestCliTest : public ::testing::Test {
 protected:
  std::string write(const std::string& text) { return dir_.write_input(text); }

 private:
  testing::TempDir dir_;
};

TEST_F(ManifestCliTest, Parse) {
  struct Case {
    std::string text;
    int exit_code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {R"({"version":"1.0","services":{}})", 0, "{\"version\":\"1.0\",\"services\":{}}\n", ""},
      {R"({"version":"1","services":{"web":{"label":"Web","source":"s","type":"binary","binary":"app"}}})", 0,
       R"({"version":"1","services":{"web":{"name":"web","label":"Web","source":"s","resources":{},)"
       R"("health_check":{"method":"http","endpoint":"/health","delay":"0s","interval":"10s","timeout":"3s","retries":3},)"
       R"("restart":{"mode":"limited","attempts":3,"delay":"15s","max_delay":"5m"},"shutdown_timeout":"5s",)"
       R"("type":"binary","binary":"app","env":{},"args":[]}}})"
       "\n",
       ""},
      {"version: \"1\"\nservices:\n  web:\n    source: x\n    type: binary\n", 1, "",
       "Manifest error: Failed to parse as JSON or YAML: services.web: missing field `label` at line 4 column 5\n"},
      {R"({"version":"1","services":{"web":{"label":"a","source":"s","type":"static","port":0}}})", 1, "",
       "Manifest error: Service 'web' has invalid port: 0 (port 0 is not allowed)\n"},
      {R"({"version":"1","services":{"web":{"label":"a","source":"s","type":"binary","binary":"b","restart":{"delay":30}}}})", 1, "",
       "Manifest error: Service 'web': Configuration error: Invalid restart delay configuration '30': time unit "
       "needed, for example 30sec or 30ms\n"},
  };
  for (const auto& c : cases) {
    auto run = testing::run_harness({"manifest", "parse", write(c.text)});
    EXPECT_EQ(run.exit_code, c.exit_code) << c.text << "\n" << run.err;
    EXPECT_EQ(run.out, c.out) << c.text;
    EXPECT_EQ(run.err, c.err) << c.text;
  }
}

TEST_F(ManifestCliTest, LoadSetsSourceToThePath) {
  auto path = write(R"({"version":"1.0","services":{}})");
  auto run = testing::run_harness({"manifest", "load", path});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "{\"version\":\"1.0\",\"services\":{},\"source\":\"" + path + "\"}\n");
}

}  // namespace
}  // namespace brindle
