// json-check, yaml-check and platform through the harness binary.
#include <gtest/gtest.h>


#include "support/run_harness.hpp"
#include "support/temp_dir.hpp"

namespace brindle {
namespace {

class CheckCliTest : public ::testing::Test {
 protected:
  std::string write(const std::string& text) { return dir_.write_input(text); }

 private:
  testing::TempDir dir_;
};

TEST_F(CheckCliTest, JsonErrors) {
  struct Case {
    std::string text;
    std::string err;
  };
  const Case cases[] = {
      {"{\"a\":1} x", "trailing characters at line 1 column 9\n"},
      {std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded at line 1 column 129\n"},
  };
  for (const auto& c : cases) {
    auto run = testing::run_harness({"json-check", write(c.text)});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}

TEST_F(CheckCliTest, JsonKeepsDuplicateKeys) {
  auto run = testing::run_harness({"json-check", write(R"({"a":1,"a":2})")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::size_t first = run.out.find("\"text\": \"a\"");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(run.out.find("\"text\": \"a\"", first + 1), std::string::npos);
}

TEST_F(CheckCliTest, YamlTellsEmptyTildeAndQuotedApart) {
  auto run = testing::run_harness({"yaml-check", write("a:\nb: ~\nc: \"\"")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find(R"("kind": "null",
        "line": 1,
        "column": 3,
        "style": "plain",
        "text": "")"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(R"("style": "plain",
        "text": "~")"),
            std::string::npos);
  EXPECT_NE(run.out.find(R"("kind": "string",
        "line": 3,
        "column": 4,
        "style": "double-quoted",
        "text": "")"),
            std::string::npos);
}

TEST_F(CheckCliTest, YamlMoreThanOneDocument) {
  auto run = testing::run_harness({"yaml-check", write("a: 1\n---\nb: 2")});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "deserializing from YAML containing more than one document is not supported\n");
}

TEST_F(CheckCliTest, Platform) {
  auto run = testing::run_harness({"platform"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "{\"os\":\"linux\",\"arch\":\"amd64\",\"key\":\"linux-amd64\"}\n");
}

}  // namespace
}  // namespace brindle
