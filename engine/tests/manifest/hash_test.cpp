// The source and runtime hashes and the shutdown timeout.
#include <gtest/gtest.h>

#include "manifest/manifest.hpp"

namespace brindle::manifest {
namespace {

using namespace std::chrono_literals;

Service binary(std::string source, std::optional<std::uint16_t> port, std::optional<std::string> bin, StringMap env,
               std::vector<std::string> args) {
  Service s;
  s.name = "web";
  s.label = "Web";
  s.source = std::move(source);
  s.config.value = ServiceConfig::Binary{port, std::move(bin), std::move(env), std::move(args)};
  return s;
}

Service site() {
  Service s;
  s.name = "site";
  s.label = "Site";
  s.source = "site";
  s.config.value = ServiceConfig::Static{3000, "/", "index.html", false, {{"apiUrl", "x"}}};
  return s;
}

TEST(HashTest, SourceHash) {
  EXPECT_EQ(binary("", {}, {}, {}, {}).calculate_source_hash(), "e3b0c44298fc1c14");
  EXPECT_EQ(binary("https://example.invalid/a.tar.gz", 1, "x", {}, {}).calculate_source_hash(), "b82222141925ea96");
}

// Digests of the byte strings the layout gives, computed apart from the engine.
TEST(HashTest, WorkedExamples) {
  // src binary 8080 A1 B2 --x
  EXPECT_EQ(binary("src", 8080, {}, {{"B", "2"}, {"A", "1"}}, {"--x"}).calculate_runtime_hash(),
            "ef7a29636f4dc3420067daf6f4d2c5e6ff7ab5cc9ee5d9e118bff7f1eda5da7c");
  // site static 3000 / index.html spa_mode:false apiUrl x
  EXPECT_EQ(site().calculate_runtime_hash(), "7feaba81419d174937fde0ba47b49d780d50e070656d09e6dbde9eaa1075f772");
}

TEST(HashTest, EnvironmentOrderDoesNotMatter) {
  auto a = Manifest::from_json(
      R"({"version":"1","services":{"w":{"label":"","source":"s","type":"binary","env":{"A":"1","B":"2","C":"3","A10":"x","A2":"y"}}}})");
  auto b = Manifest::from_json(
      R"({"version":"1","services":{"w":{"label":"","source":"s","type":"binary","env":{"A2":"y","C":"3","A10":"x","B":"2","A":"1"}}}})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->services.at("w").calculate_runtime_hash(), b->services.at("w").calculate_runtime_hash());
}

// Pieces are joined without separators, so these pairs hash alike.
TEST(HashTest, PiecesWithoutSeparatorsCollide) {
  EXPECT_EQ(binary("s", {}, {}, {{"A", "BC"}}, {}).calculate_runtime_hash(),
            binary("s", {}, {}, {{"AB", "C"}}, {}).calculate_runtime_hash());
  EXPECT_EQ(binary("s", 80, "x", {}, {}).calculate_runtime_hash(),
            binary("s", {}, "80x", {}, {}).calculate_runtime_hash());
  // Only source, "binary", env and args: the same bytes as a one-argument list.
  EXPECT_EQ(binary("s", {}, {}, {{"K", "V"}}, {"a"}).calculate_runtime_hash(),
            binary("s", {}, {}, {}, {"KVa"}).calculate_runtime_hash());
}

TEST(HashTest, WhatChangesTheRuntimeHash) {
  const Service base = binary("src", 8080, "app", {{"A", "1"}}, {"--x"});
  const std::string hash = base.calculate_runtime_hash();
  ASSERT_EQ(hash.size(), 64u);
  struct Case {
    std::string what;
    std::function<void(Service&)> change;
    bool changes_hash;
  };
  const Case cases[] = {
      {"label", [](Service& s) { s.label = "Other"; }, false},
      {"name", [](Service& s) { s.name = "other"; }, false},
      {"description", [](Service& s) { s.description = "d"; }, false},
      {"health_check", [](Service& s) { s.health_check.method.value = HealthCheckMethod::Tcp{}; }, false},
      {"restart", [](Service& s) { s.restart.mode = RestartMode::Never; }, false},
      {"shutdown_timeout", [](Service& s) { s.shutdown_timeout = "1m"; }, false},
      {"resources", [](Service& s) { s.resources.memory = "1G"; }, false},
      {"source", [](Service& s) { s.source = "src2"; }, true},
      {"port", [](Service& s) { s.config.binary()->port = 8081; }, true},
      {"binary", [](Service& s) { s.config.binary()->binary = "app2"; }, true},
      {"env value", [](Service& s) { s.config.binary()->env["A"] = "2"; }, true},
      {"args", [](Service& s) { s.config.binary()->args.push_back("--y"); }, true},
  };
  for (const auto& c : cases) {
    Service s = base;
    c.change(s);
    EXPECT_EQ(s.calculate_runtime_hash() != hash, c.changes_hash) << c.what;
  }
  Service spa = site();
  spa.config.static_site()->spa_mode = true;
  EXPECT_NE(spa.calculate_runtime_hash(), site().calculate_runtime_hash());
}

TEST(HashTest, ShutdownTimeoutDuration) {
  struct Case {
    std::string text;
    std::chrono::nanoseconds expected;
  };
  const Case cases[] = {{"5s", 5s}, {"1m", 60s}, {"0s", 0s}, {"1m 30s", 90s}, {"", 5s}, {"soon", 5s}, {"10", 5s}};
  for (const auto& c : cases) {
    Service s = site();
    s.shutdown_timeout = c.text;
    EXPECT_EQ(s.shutdown_timeout_duration(), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace brindle::manifest
