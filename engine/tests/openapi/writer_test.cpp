// The writer alone decides key order: builders may give keys in any order.
#include <gtest/gtest.h>

#include "api/openapi/schema.hpp"
#include "api/openapi/writer.hpp"

namespace brindle::api::openapi {
namespace {

TEST(OpenApiWriterTest, OrdersKeysWhateverOrderTheyWereGivenIn) {
  Operation op;
  op.operation_id = "op";
  op.summary = "s";
  op.tags = {"t"};
  // The names run b then a while the descriptions say first and second, so a writer that sorted
  // parameters by name would put "listed second" first and fail the last check.
  op.parameters = {{"b", "query", "listed first", false, string_type()},
                   {"a", "query", "listed second", false, string_type()}};
  op.responses = {{"500", "e", ref("E")}, {"204", "n", std::nullopt}, {"200", "ok", ref("E")}};
  Document doc;
  doc.paths["/z"][Method::Delete] = op;
  doc.paths["/z"][Method::Get] = op;
  doc.paths["/z"][Method::Post] = op;
  doc.paths["/a/{x}"][Method::Get] = op;
  doc.paths["/a/b"][Method::Get] = op;
  std::string text = write_document(doc);
  auto pos = [&](std::string_view needle, std::size_t from = 0) { return text.find(needle, from); };
  // Paths by byte order ('b' < '{'), then get, post, delete.
  EXPECT_LT(pos("\"/a/b\""), pos("\"/a/{x}\""));
  EXPECT_LT(pos("\"/a/{x}\""), pos("\"/z\""));
  // Both other paths have a "get" as well, so a search from the start would find one of theirs.
  // "/z" is the last path in byte order, so searching from there meets its own methods.
  auto z = pos("\"/z\"");
  EXPECT_LT(pos("\"get\"", z), pos("\"post\"", z));
  EXPECT_LT(pos("\"post\"", z), pos("\"delete\"", z));
  // Responses by status text; parameters as given.
  EXPECT_LT(pos("\"200\""), pos("\"204\""));
  EXPECT_LT(pos("\"204\""), pos("\"500\""));
  EXPECT_LT(pos("\"listed first\""), pos("\"listed second\""));
}

TEST(OpenApiWriterTest, SchemaKeysInTheDocumentOrder) {
  struct Case {
    Schema schema;
    std::string expected;
  };
  // Properties go in as b, a and must come out as a, b.
  Schema every = described(object({{"b", string_type()}, {"a", boolean_type()}}, {"b"}), "d");
  every.enum_values = {"x"};
  every.format = "f";
  // Zero is a set value here, so the key must still be written as "minimum":0 and not dropped as
  // if it were absent.
  every.minimum = 0;
  every.additional_properties = std::make_shared<const Schema>(string_type());
  every.property_names = std::make_shared<const Schema>(string_type());
  const Case cases[] = {
      {every, R"({"type":"object","format":"f","description":"d","enum":["x"],"required":["b"],)"
              R"("properties":{"a":{"type":"boolean"},"b":{"type":"string"}},)"
              R"("additionalProperties":{"type":"string"},"propertyNames":{"type":"string"},"minimum":0})"},
      {described(nullable(array_of(int32_count())), "d"),
       R"({"type":["array","null"],"items":{"type":"integer","format":"int32","minimum":0},"description":"d"})"},
      {ref("X", "d"), R"({"$ref":"#/components/schemas/X","description":"d"})"},
      {one_of({null_type(), ref("X")}, "d"),
       R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/X"}],"description":"d"})"},
      {all_of(ref("X"), object({}), "d"),
       R"({"allOf":[{"$ref":"#/components/schemas/X"},{"type":"object"}],"description":"d"})"},
  };
  for (const auto& c : cases) {
    Document doc;
    doc.schemas["S"] = c.schema;
    std::string text = write_document(doc);
    // Compares only as many characters as the case expects, starting right after this lead. Each
    // expected text ends with the schema's closing brace, so an extra key at the end would put a
    // comma there and fail.
    const std::string lead = R"("schemas":{"S":)";
    auto at = text.find(lead);
    // Must stop the test here: npos plus the lead's length wraps round to a small offset, and the
    // comparison below would then read an unrelated part of the text.
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(text.substr(at + lead.size(), c.expected.size()), c.expected);
  }
}

}  // namespace
}  // namespace brindle::api::openapi
