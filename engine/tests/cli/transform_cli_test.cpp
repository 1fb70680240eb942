// manifest resolve/override/render and service hash through the harness.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "manifest/manifest.hpp"
#include "support/run_harness.hpp"
#include "support/temp_dir.hpp"

namespace brindle {
namespace {

// Runs the harness's manifest and service commands on small manifests and compares exit code,
// stdout and stderr. Each test writes its JSON through the fixture, passes the file's path as an
// argument, and then either compares the printed text exactly or reads it back into a manifest to
// look at single fields. This constant holds the fields that resolve is expected to add to a
// service that gives none of them. It has no comma at either end, so the text around it must
// supply both.
constexpr std::string_view kDefaults =
    R"("resources":{},"health_check":{"method":"http","endpoint":"/health","delay":"0s","interval":"10s",)"
    R"("timeout":"3s","retries":3},"restart":{"mode":"limited","attempts":3,"delay":"15s","max_delay":"5m"},)"
    R"("shutdown_timeout":"5s")";

class TransformCliTest : public ::testing::Test {
 protected:
  // Each call gets a new number, so a test can keep a manifest and its overrides side by side, as
  // transform_0 and transform_1.
  std::string write(const std::string& text) {
    // In a directory of its own: two checkouts' runs on one machine share
    // the test temporary directory.
    std::string path = (tmp_ / ("transform_" + std::to_string(counter_++))).string();
    // The unnamed stream is destroyed at the end of this statement, so the text is on disk before
    // the harness process opens the path.
    std::ofstream(path, std::ios::binary) << text;
    files_.push_back(path);
    return path;
  }
  void TearDown() override {
    for (const auto& f : files_) std::remove(f.c_str());
  }

  // The ampersand in the home directory is there to tell escaped from unescaped template output.
  testing::HarnessRun render(const std::string& manifest) {
    return testing::run_harness({"manifest", "render", write(manifest), "--home", "/home/a&b", "--data", "/d",
                                 "--cache", "/c", "--lan-ip", "10.0.0.7", "--secret", "s3cr3t"});
  }

 private:
  brindle::testing::TempDir tmp_;
  int counter_ = 0;
  std::vector<std::string> files_;
};

// A parse failure is recorded without ending the test, and the caller goes on with an empty
// manifest.
manifest::Manifest read_back(const std::string& json) {
  auto m = manifest::Manifest::from_json(json);
  EXPECT_TRUE(m) << json;
  return m ? *m : manifest::Manifest{};
}

TEST_F(TransformCliTest, ResolveAppliesOneVariantAndFillsNames) {
  // Both variants fit a linux-amd64 host, but only the more specific one is applied: the source
  // stays "base", not "bare". Its binary config replaces the service's whole, so port 80 and env A
  // are gone from the output. The empty label is built from the key, web-ui giving "Web Ui".
  auto run = testing::run_harness(
      {"manifest", "resolve",
       write(R"({"version":"1","services":{"web-ui":{"label":"","source":"base","type":"binary","binary":"b",)"
             R"("port":80,"env":{"A":"1"},"variants":{"linux":{"source":"bare"},)"
             R"("linux-amd64":{"type":"binary","binary":"amd"}}}}})")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, std::string(R"({"version":"1","services":{"web-ui":{"name":"web-ui","label":"Web Ui","source":"base",)") +
                         std::string(kDefaults) + R"(,"type":"binary","binary":"amd","env":{},"args":[]}}})" + "\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(TransformCliTest, OverrideMergesAndWarnsForStatic) {
  std::string m = write(
      R"({"version":"1","services":{"web":{"label":"W","source":"s","type":"binary","binary":"b","env":{"A":"1","B":"2"}},)"
      R"("site":{"label":"S","source":"s","type":"static","port":3000}}})");
  // The env maps merge key by key: A stays, B becomes 3, C is added. "gone" names no service and
  // is passed over silently, since stderr must hold the static warning alone.
  auto run = testing::run_harness(
      {"manifest", "override", m, write(R"({"web":{"env":{"B":"3","C":"4"},"args":["-v"]},"site":{},"gone":{}})")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto out = read_back(run.out);
  EXPECT_EQ(out.services.at("web").config.binary()->env, (manifest::StringMap{{"A", "1"}, {"B", "3"}, {"C", "4"}}));
  EXPECT_EQ(out.services.at("web").config.binary()->args, std::vector<std::string>{"-v"});
  EXPECT_EQ(run.err, "WARN brindle::manifest::service: Service overrides do not apply to Static services (service: site)\n");

  // Strategy names are case-sensitive. Column 30 is the opening quote of "Merge".
  auto bad = testing::run_harness({"manifest", "override", m, write(R"({"web":{"env_merge_strategy":"Merge"}})")});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "web.env_merge_strategy: unknown variant `Merge`, expected `merge` or `replace` at line 1 column 30\n");
}

TEST_F(TransformCliTest, RenderResolvesThenRenders) {
  auto run = render(
      R"({"version":"7","services":{"web":{"label":"W","source":"https://h/{{HostPlatform}}-{{HostArch}}.tgz",)"
      R"("type":"binary","binary":"b","args":["{{HostHomeDir}}","{{{HostHomeDir}}}","[{{Nope}}]","{{ServicePort}}",)"
      R"("{{ServiceDataDir}}","{{ServiceCacheDir}}","{{HostLanIp}}","{{ManifestVersion}}","{{OrchestratorVersion}}"],)"
      R"("variants":{"linux":{"source":"https://v/{{HostArch}}"}}}}})");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto out = read_back(run.out);
  const auto& web = out.services.at("web");
  EXPECT_EQ(web.source, "https://v/amd64");
  EXPECT_FALSE(web.variants);
  EXPECT_EQ(web.config.binary()->args,
            (std::vector<std::string>{"/home/a&amp;b", "/home/a&b", "[]", "0", "/d/services/web", "/c/services/web",
                                      "10.0.0.7", "7", "0.1.0"}));
}

TEST_F(TransformCliTest, RenderFailureNamesTheField) {
  // The first argument renders, so the index in the message is zero-based, and stdout stays empty
  // although part of the work succeeded.
  auto run = render(
      R"({"version":"1","services":{"web":{"label":"W","source":"s","type":"binary","binary":"b",)"
      R"("args":["{{HostTransientSecret}}","{{#each this}}"]}}})");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Template error: Failed to render args[1]: unclosed block `{{#each}}` at line 1 column 1\n");
}

TEST_F(TransformCliTest, ServiceHash) {
  std::string m = write(
      R"({"version":"1","services":{"w":{"label":"W","source":"src","type":"binary","port":8080,)"
      R"("env":{"B":"2","A":"1"},"args":["--x"],"variants":{}}}})");
  // Both hashes are pinned as literals, so a change to what is hashed or how it is encoded shows
  // up here.
  auto run = testing::run_harness({"service", "hash", m, "w"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            R"({"source_hash":"25a6634263c1b1f6","runtime_hash":"ef7a29636f4dc3420067daf6f4d2c5e6ff7ab5cc9ee5d9e118bff7f1eda5da7c"})"
            "\n");
  auto missing = testing::run_harness({"service", "hash", m, "nope"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "Service 'nope' not found\n");
}

}  // namespace
}  // namespace brindle
