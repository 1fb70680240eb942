#include "utils/formats/json_reader.hpp"

#include <gtest/gtest.h>

namespace brindle::utils {
namespace {

TEST(JsonReaderTest, ReadsKindsAndPositions) {
  auto v = parse_json("{\n  \"a\": [1, -2, 1.5, 18446744073709551616, true, null, \"x\\u00e9\\ud83d\\ude00\"]\n}");
  ASSERT_TRUE(v) << v.error().to_string();
  ASSERT_EQ(v->kind, ValueKind::Object);
  EXPECT_EQ(v->mark, (Mark{1, 1}));
  const auto& m = v->members.at(0);
  EXPECT_EQ(m.key.text, "a");
  EXPECT_EQ(m.key.mark, (Mark{2, 3}));
  const auto& items = m.value.items;
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(items[0].kind, ValueKind::Unsigned);
  EXPECT_EQ(items[0].unsigned_value, 1u);
  EXPECT_EQ(items[0].mark, (Mark{2, 9}));
  EXPECT_EQ(items[1].kind, ValueKind::Signed);
  EXPECT_EQ(items[1].signed_value, -2);
  EXPECT_EQ(items[2].kind, ValueKind::Float);
  EXPECT_EQ(items[2].float_value, 1.5);
  // Beyond 64 bits an integer is read as floating point.
  EXPECT_EQ(items[3].kind, ValueKind::Float);
  EXPECT_EQ(items[4].kind, ValueKind::Bool);
  EXPECT_TRUE(items[4].boolean);
  EXPECT_EQ(items[5].kind, ValueKind::Null);
  EXPECT_EQ(items[6].text, "x\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonReaderTest, DuplicateKeysAreKeptInOrder) {
  auto v = parse_json(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].key.text, "a");
  EXPECT_EQ(v->members[2].key.text, "a");
  EXPECT_EQ(v->members[2].value.unsigned_value, 3u);
}

TEST(JsonReaderTest, Errors) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {"   \n ", "EOF while parsing a value at line 2 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[-]", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 4"},
      {"nul!", "expected ident at line 1 column 4"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"abc", "EOF while parsing a string at line 1 column 5"},
      {"[1", "EOF while parsing a list at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().to_string(), c.expected) << c.text;
  }
}

TEST(JsonReaderTest, DepthLimitIs128) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse_json(nested(128)));
  auto deep = parse_json(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  EXPECT_EQ(deep.error().mark, (Mark{1, 129}));
  // Objects count toward the same limit.
  std::string objects;
  for (int i = 0; i < 129; ++i) objects += "{\"a\":";
  objects += "1" + std::string(129, '}');
  EXPECT_FALSE(parse_json(objects));
}

TEST(JsonReaderTest, OnlyWhitespaceMayFollow) {
  EXPECT_TRUE(parse_json(" {\"a\":1} \r\n\t"));
  EXPECT_FALSE(parse_json("{\"a\":1}\f"));
}

}  // namespace
}  // namespace brindle::utils
