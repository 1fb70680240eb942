#include "utils/formats/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brindle::utils {
namespace {

TEST(JsonWriterTest, F32ShortestRoundTrip) {
  struct Case {
    float value;
    std::string expected;
  };
  const Case cases[] = {
      {0.5f, "0.5"},
      {2.0f, "2.0"},
      {0.0f, "0.0"},
      {-1.25f, "-1.25"},
      {0.1f, "0.1"},
      {1e-7f, "1e-7"},
      {123456.0f, "123456.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {1.5e20f, "1.5e20"},
      {0.00001f, "0.00001"},
      {0.000001f, "0.000001"},
      {std::numeric_limits<float>::infinity(), "null"},
      {std::nanf(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f32(c.value), c.expected) << c.value;
}

TEST(JsonWriterTest, Escapes) {
  EXPECT_EQ(json_quote("a\"b\\c\n\t\r\b\f\x01\x1f\x7f/é"), "\"a\\\"b\\\\c\\n\\t\\r\\b\\f\\u0001\\u001f\x7f/é\"");
}

TEST(JsonWriterTest, CompactAndPretty) {
  auto build = [](JsonWriter& w) {
    w.begin_object().field("a", 1).key("b").begin_array().number(std::uint64_t{1}).string("x").end_array();
    w.key("c").begin_object().end_object().key("d").begin_array().end_array().key("e").null().end_object();
  };
  JsonWriter compact;
  build(compact);
  EXPECT_EQ(compact.text(), R"({"a":1,"b":[1,"x"],"c":{},"d":[],"e":null})");
  JsonWriter pretty(JsonWriter::Style::Pretty);
  build(pretty);
  EXPECT_EQ(pretty.text(), "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    \"x\"\n  ],\n  \"c\": {},\n  \"d\": [],\n  \"e\": null\n}");
}

TEST(JsonWriterTest, PathThatIsNotUtf8FailsTheWriting) {
  JsonWriter w;
  w.begin_object().key("p").path("/tmp/ok").end_object();
  EXPECT_FALSE(w.failed());
  JsonWriter bad;
  bad.begin_object().key("p").path(std::string("/tmp/\xff")).end_object();
  ASSERT_TRUE(bad.failed());
  EXPECT_EQ(*bad.error(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace brindle::utils
