// The document passes two off-the-shelf OpenAPI validators (from npm,
// installed by scripts/install-deps); a refusal shows their own messages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <unistd.h>

#include "api/openapi/api_doc.hpp"
#include "support/run_harness.hpp"
#include "support/temp_dir.hpp"

namespace brindle::api::openapi {
namespace {

// Holds both the script that runs the validators and the node_modules they are installed in.
const std::filesystem::path kChecks = std::filesystem::path(BRINDLE_SOURCE_DIR) / "engine/tests/openapi";

// Returns the first executable match in PATH order. Empty entries are skipped, and an unset PATH
// or no match gives an empty string.
std::string find_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    auto candidate = std::filesystem::path(dir) / program;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

TEST(OpenApiValidatorsTest, BothValidatorsAcceptTheDocument) {
  std::string node = find_on_path("node");
  ASSERT_FALSE(node.empty()) << "Node.js is not installed: run scripts/install-deps";
  // One package stands for the whole installation, so that a missing setup is reported as such and
  // not as a refused document.
  ASSERT_TRUE(std::filesystem::exists(kChecks / "node_modules/@seriousme/openapi-schema-validator"))
      << "the validators are not installed: run scripts/install-deps";
  testing::TempDir dir;
  std::string file = dir.write_input(ApiDoc::openapi_json());
  // The script takes the document's file as its argument and must exit with 0. Both output streams
  // are shown on failure, whichever one carries the validators' messages.
  auto run = testing::run_program(node, {(kChecks / "validate.mjs").string(), file});
  EXPECT_EQ(run.exit_code, 0) << run.err << run.out;
}

}  // namespace
}  // namespace brindle::api::openapi
