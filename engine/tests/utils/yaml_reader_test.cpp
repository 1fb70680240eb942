/*
 * Feeds YAML text to parse_yaml and parse_yaml_stream and checks the tree of values that comes
 * back: kind, payload, original text, quoting style, tag and position. Inputs that should read go
 * through parse_ok and are often reduced to one line by describe; inputs that should fail are
 * judged by message and mark. Marks count lines and columns from one, and columns count
 * characters, not bytes. The limits on depth and on alias copying are probed with generated text,
 * mostly just inside and just outside the boundary.
 */
#include "utils/formats/yaml_reader.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace brindle::utils {
namespace {

// Adds no separator, so callers that build a list repeat the piece with its comma and write the
// last element themselves. A count of zero or less gives an empty string.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// A failed parse is recorded but does not stop the test, since EXPECT carries on; the caller then
// gets a default Value. Tests that go on to index into the result should use checked access such
// as member.
Value parse_ok(std::string_view text) {
  auto result = parse_yaml(text);
  EXPECT_TRUE(result.has_value()) << text << ": " << result.error().to_string();
  return result ? std::move(result).value() : Value{};
}

// The counterpart for inputs that must fail. If the text reads after all, the failure is recorded
// and an empty ReadError keeps the caller's comparisons running.
ReadError parse_error(std::string_view text) {
  auto result = parse_yaml(text);
  EXPECT_FALSE(result.has_value()) << text;
  return result ? ReadError{} : std::move(result).error();
}

// A scalar's kind and payload in one comparable line.
std::string describe(const Value& v) {
  switch (v.kind) {
    case ValueKind::Null: return "null";
    case ValueKind::Bool: return v.boolean ? "bool true" : "bool false";
    case ValueKind::Unsigned: return fmt::format("unsigned {}", v.unsigned_value);
    case ValueKind::Signed: return fmt::format("signed {}", v.signed_value);
    // Whole floats print without a decimal point, so 1.0 becomes "float 1". The leading word is
    // what tells it apart from the integer.
    case ValueKind::Float: return fmt::format("float {}", v.float_value);
    case ValueKind::String: return fmt::format("string {}", v.text);
    case ValueKind::Array: return fmt::format("array of {}", v.items.size());
    case ValueKind::Object: return fmt::format("map of {}", v.members.size());
  }
  return "?";
}

// Uses at(), so a missing member throws and fails the test instead of reading out of bounds. The
// reference points into the map, so the map has to be a named value that outlives it.
const Value& member(const Value& map, std::size_t index) { return map.members.at(index).value; }

TEST(YamlReaderTest, EmptyPlainTildeAndQuotedEmptyStayApart) {
  // Both a: and the first list item have nothing written after them. They count as empty plain
  // values, while the tilde is a null with text and the quoted pair is an empty string.
  const Value doc = parse_ok("a:\nb: ~\nc: \"\"\nd:\n  -\n  - x\n");
  ASSERT_EQ(doc.kind, ValueKind::Object);
  ASSERT_EQ(doc.members.size(), 4u);

  const Value& a = member(doc, 0);
  EXPECT_TRUE(a.is_empty_plain());
  EXPECT_EQ(a.text, "");

  const Value& b = member(doc, 1);
  EXPECT_TRUE(b.is_null());
  EXPECT_EQ(b.style, ScalarStyle::Plain);
  EXPECT_EQ(b.text, "~");
  EXPECT_FALSE(b.is_empty_plain());

  const Value& c = member(doc, 2);
  EXPECT_EQ(c.kind, ValueKind::String);
  EXPECT_EQ(c.style, ScalarStyle::DoubleQuoted);
  EXPECT_EQ(c.text, "");

  const Value& d = member(doc, 3);
  ASSERT_EQ(d.items.size(), 2u);
  EXPECT_TRUE(d.items[0].is_empty_plain());
}

TEST(YamlReaderTest, DocumentCount) {
  struct Case {
    std::string input;
    std::size_t documents;
    std::string_view single_error;  // parse_yaml's failure, empty when it reads
  };
  // Blank text and comments make no document, but a bare "---" opens one. That is why the last row
  // counts three: a, b, and the empty document after the final marker.
  const Case cases[] = {
      {"", 0, kYamlNoDocument},
      {"   \n\n", 0, kYamlNoDocument},
      {"# only\n  # comments\n", 0, kYamlNoDocument},
      {"---\n", 1, ""},
      {"a: 1\n", 1, ""},
      {"a: 1\n---\nb: 2\n", 2, kYamlManyDocuments},
      {"---\na\n...\n---\nb\n---\n", 3, kYamlManyDocuments},
  };
  for (const auto& c : cases) {
    auto stream = parse_yaml_stream(c.input);
    ASSERT_TRUE(stream.has_value()) << c.input;
    EXPECT_EQ(stream->size(), c.documents) << c.input;

    auto single = parse_yaml(c.input);
    if (c.single_error.empty()) {
      EXPECT_TRUE(single.has_value()) << c.input;
    } else {
      ASSERT_FALSE(single.has_value()) << c.input;
      EXPECT_EQ(single.error().message, c.single_error);
      // Having no document or too many is not tied to one place in the text, so these errors carry
      // no position.
      EXPECT_FALSE(single.error().mark.known());
    }
  }
}

TEST(YamlReaderTest, BareDocumentIsAnEmptyPlainValue) {
  EXPECT_TRUE(parse_ok("---\n").is_empty_plain());
}

// Plain scalars are resolved by their spelling, quoted and block scalars stay strings. The words
// for booleans, null, infinity and not-a-number are accepted in three letter cases only, so tRue,
// nULL and .iNf remain text.
TEST(YamlReaderTest, ScalarKinds) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Integers without a minus are unsigned, and so is -0; other negative ones are signed. A decimal
  // number too large for 64 bits turns into a float, as 18446744073709551616 does, but a
  // hexadecimal one stays a string. Leading zeros do not mean octal, so 007 is 7, and octal needs
  // the 0o prefix.
  const Case cases[] = {
      {"0", "unsigned 0"},
      {"42", "unsigned 42"},
      {"+7", "unsigned 7"},
      {"007", "unsigned 7"},
      {"-7", "signed -7"},
      {"-0", "unsigned 0"},
      {"0x1F", "unsigned 31"},
      {"0o17", "unsigned 15"},
      {"0b101", "unsigned 5"},
      {"-0x10", "signed -16"},
      {"18446744073709551615", "unsigned 18446744073709551615"},
      {"-9223372036854775808", "signed -9223372036854775808"},
      {"18446744073709551616", "float 1.8446744073709552e+19"},
      {"-9223372036854775809", "float -9.223372036854776e+18"},
      {"0x10000000000000000", "string 0x10000000000000000"},
      {"0x", "string 0x"},
      {"0xG", "string 0xG"},
      {"0X1F", "string 0X1F"},
      {"--1", "string --1"},
      {"+-1", "string +-1"},
      {"1_000", "string 1_000"},
      {"1.0", "float 1"},
      {"-2.5e3", "float -2500"},
      {".5", "float 0.5"},
      {"5.", "float 5"},
      {"1e3", "float 1000"},
      {"+1.5E-2", "float 0.015"},
      {"1e400", "float inf"},
      {"-1e400", "float -inf"},
      {"1e-400", "float 0"},
      {".inf", "float inf"},
      {"-.Inf", "float -inf"},
      {"+.INF", "float inf"},
      {".nan", "float nan"},
      {".NaN", "float nan"},
      {".NAN", "float nan"},
      {"-.nan", "string -.nan"},
      {".iNf", "string .iNf"},
      {".", "string ."},
      {"1e", "string 1e"},
      {"e5", "string e5"},
      {"1.2.3", "string 1.2.3"},
      {"true", "bool true"},
      {"True", "bool true"},
      {"TRUE", "bool true"},
      {"false", "bool false"},
      {"False", "bool false"},
      {"FALSE", "bool false"},
      {"tRue", "string tRue"},
      {"yes", "string yes"},
      {"off", "string off"},
      {"~", "null"},
      {"null", "null"},
      {"Null", "null"},
      {"NULL", "null"},
      {"nULL", "string nULL"},
      {"<<", "string <<"},
      {"'12'", "string 12"},
      {"\"-1.5\"", "string -1.5"},
      {"'true'", "string true"},
      {"'~'", "string ~"},
      {"\"null\"", "string null"},
      {"|\n  12\n", "string 12\n"},
      {">-\n  .inf\n", "string .inf"},
  };
  for (const auto& c : cases) {
    const Value v = parse_ok(c.input);
    EXPECT_EQ(describe(v), c.expected) << c.input;
  }
}

TEST(YamlReaderTest, ScalarKeepsTextAndStyle) {
  struct Case {
    std::string input;
    ScalarStyle style;
    std::string text;
  };
  // The text is the content after quotes, escapes and folding have been processed, yet before any
  // conversion to a number: 0x1F and 1.50 keep their spelling. In the folded block the inner line
  // break becomes a space and the final one stays.
  const Case cases[] = {
      {"0x1F", ScalarStyle::Plain, "0x1F"},
      {"  1.50  ", ScalarStyle::Plain, "1.50"},
      {"'it''s'", ScalarStyle::SingleQuoted, "it's"},
      {"\"a\\tb\"", ScalarStyle::DoubleQuoted, "a\tb"},
      {"|\n  one\n  two\n", ScalarStyle::Literal, "one\ntwo\n"},
      {">\n  one\n  two\n", ScalarStyle::Folded, "one two\n"},
  };
  for (const auto& c : cases) {
    const Value v = parse_ok(c.input);
    EXPECT_EQ(v.style, c.style) << c.input;
    EXPECT_EQ(v.text, c.text) << c.input;
  }
}

TEST(YamlReaderTest, Tags) {
  struct Case {
    std::string input;
    std::string tag;
    std::string expected;
  };
  // The !! shorthand is stored expanded. A core tag overrides the quoting, so !!int "12" is a
  // number and !!str ~ is a string, and a lone ! also forces a string. Local tags such as !never
  // are only recorded, and the value resolves as it would without them. The content under !!binary
  // is kept as written, not decoded.
  const Case cases[] = {
      {"!never", "!never", "null"},
      {"!never ~", "!never", "null"},
      {"!never 12", "!never", "unsigned 12"},
      {"!never '12'", "!never", "string 12"},
      {"! 12", "!", "string 12"},
      {"!!str 123", "tag:yaml.org,2002:str", "string 123"},
      {"!!str", "tag:yaml.org,2002:str", "string "},
      {"!!str ~", "tag:yaml.org,2002:str", "string ~"},
      {"!!int \"12\"", "tag:yaml.org,2002:int", "unsigned 12"},
      {"!!int -0x10", "tag:yaml.org,2002:int", "signed -16"},
      {"!!float 1", "tag:yaml.org,2002:float", "float 1"},
      {"!!float '.inf'", "tag:yaml.org,2002:float", "float inf"},
      {"!!bool \"true\"", "tag:yaml.org,2002:bool", "bool true"},
      {"!!null ''", "tag:yaml.org,2002:null", "null"},
      {"!!binary aGk=", "tag:yaml.org,2002:binary", "string aGk="},
      {"!set {a: 1}", "!set", "map of 1"},
      {"!!seq [1]", "tag:yaml.org,2002:seq", "array of 1"},
  };
  for (const auto& c : cases) {
    const Value v = parse_ok(c.input);
    EXPECT_EQ(v.tag, c.tag) << c.input;
    EXPECT_EQ(describe(v), c.expected) << c.input;
  }

  // No tag gives an empty string, which keeps it distinct from the lone ! in the table above.
  const Value untagged = parse_ok("12");
  EXPECT_EQ(untagged.tag, "");
}

TEST(YamlReaderTest, TagOnAnEmptyValue) {
  const Value doc = parse_ok("mode: !never\nnext: 1\n");
  // The tag must not take the following line as its value: mode stays empty and next is still a
  // member of its own.
  const Value& mode = member(doc, 0);
  EXPECT_EQ(mode.tag, "!never");
  EXPECT_TRUE(mode.is_empty_plain());
  EXPECT_EQ(describe(member(doc, 1)), "unsigned 1");
}

TEST(YamlReaderTest, CoreTagThatDoesNotFitFails) {
  struct Case {
    std::string input;
    std::string message;
  };
  // A core tag is a demand, with no fallback to another kind. The oversized integer would become a
  // float if it were untagged, and here it fails.
  const Case cases[] = {
      {"a: !!int abc", "invalid value: \"abc\", expected a 64-bit integer"},
      {"a: !!int 1.5", "invalid value: \"1.5\", expected a 64-bit integer"},
      {"a: !!int 18446744073709551616", "invalid value: \"18446744073709551616\", expected a 64-bit integer"},
      {"a: !!float 0x10", "invalid value: \"0x10\", expected a float"},
      {"a: !!bool yes", "invalid value: \"yes\", expected a boolean"},
      {"a: !!null 0", "invalid value: \"0\", expected null"},
  };
  for (const auto& c : cases) {
    const ReadError e = parse_error(c.input);
    EXPECT_EQ(e.message, c.message) << c.input;
    // The mark is on the tag in column 4, where the node begins, and not on the scalar after it.
    EXPECT_EQ(e.mark, (Mark{1, 4})) << c.input;
  }
}

TEST(YamlReaderTest, MarksOfNestedDocument) {
  const Value doc = parse_ok(
      "name: web\n"
      "env:\n"
      "  A: \"1\"\n"
      "list:\n"
      "  - x\n"
      "  - {k: v}\n"
      "é: ü\n");
  struct Case {
    const Value* node;
    Mark expected;
  };
  const Value& env = member(doc, 1);
  const Value& list = member(doc, 2);
  const Value& flow = list.items.at(1);
  const Case cases[] = {
      {&doc, {1, 1}},
      {&doc.members[0].key, {1, 1}},
      {&member(doc, 0), {1, 7}},
      {&env, {3, 3}},
      {&env.members.at(0).key, {3, 3}},
      {&member(env, 0), {3, 6}},
      {&list, {5, 3}},
      {&list.items.at(0), {5, 5}},
      {&flow, {6, 5}},
      {&flow.members.at(0).key, {6, 6}},
      {&member(flow, 0), {6, 9}},
      {&doc.members.at(3).key, {7, 1}},
      {&member(doc, 3), {7, 4}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].node->mark, cases[i].expected)
        << "case " << i << ": got " << cases[i].node->mark.line << ":" << cases[i].node->mark.column;
  }
}

TEST(YamlReaderTest, ReadsJsonDocuments) {
  // JSON passes through the same parser, and its numbers and words get the same kinds as plain
  // YAML scalars.
  const Value doc = parse_ok(R"({"a": [1, -2, 2.5, "x", true, null], "b": {}})");
  const Value& a = member(doc, 0);
  ASSERT_EQ(a.items.size(), 6u);
  std::vector<std::string> kinds;
  for (const Value& item : a.items) kinds.push_back(describe(item));
  EXPECT_EQ(kinds, (std::vector<std::string>{"unsigned 1", "signed -2", "float 2.5", "string x", "bool true", "null"}));
  EXPECT_EQ(describe(member(doc, 1)), "map of 0");
}

TEST(YamlReaderTest, DuplicateKeysKeptInDocumentOrder) {
  // The reader neither rejects nor combines repeated keys, and it does not expand the merge key:
  // << arrives as an ordinary member whose value is a map.
  const Value doc = parse_ok("a: 1\nb: 2\na: 3\n<<: {c: 4}\n");
  std::vector<std::string> keys;
  for (const Member& m : doc.members) keys.push_back(m.key.text + "=" + describe(m.value));
  EXPECT_EQ(keys, (std::vector<std::string>{"a=unsigned 1", "b=unsigned 2", "a=unsigned 3", "<<=map of 1"}));
}

TEST(YamlReaderTest, AliasIsACopyOfItsAnchoredNode) {
  const Value doc = parse_ok(
      "base: &b {x: 1}\n"
      "use: *b\n"
      "list: [*b, *b]\n"
      "s: &s hi\n"
      "t: *s\n"
      "*s : key\n");
  const Value& use = member(doc, 1);
  ASSERT_EQ(use.kind, ValueKind::Object);
  EXPECT_EQ(use.members.at(0).key.text, "x");
  EXPECT_EQ(describe(member(use, 0)), "unsigned 1");
  // The copy stands where the alias is; what it holds stays where it was written.
  EXPECT_EQ(use.mark, (Mark{2, 6}));
  EXPECT_EQ(use.members[0].key.mark, (Mark{1, 11}));
  EXPECT_EQ(member(doc, 2).items.size(), 2u);
  EXPECT_EQ(describe(member(doc, 4)), "string hi");
  // An alias can stand in key position too, and the key then has the anchored text.
  EXPECT_EQ(doc.members.at(5).key.text, "hi");
}

TEST(YamlReaderTest, AliasTakesTheLatestDefinition) {
  const Value doc = parse_ok("a: &x 1\nb: *x\nc: &x [2]\nd: *x\ne: &y [&y 3]\nf: *y\n");
  EXPECT_EQ(describe(member(doc, 1)), "unsigned 1");
  EXPECT_EQ(describe(member(doc, 3)), "array of 1");
  // The inner &y begins after the outer one, so it is the later definition and the alias yields 3
  // and not the list around it.
  EXPECT_EQ(describe(member(doc, 5)), "unsigned 3");
}

TEST(YamlReaderTest, AliasFailures) {
  struct Case {
    std::string input;
    std::string_view message;
    Mark mark;
  };
  // An anchor is known from the start of its node, so an alias inside that same node is reported
  // as recursive and not as unknown. The mark is on the alias.
  const Case cases[] = {
      {"a: *nope", kYamlUnknownAnchor, {1, 4}},
      {"a: &x [1, *x]", kYamlRecursiveAlias, {1, 11}},
      {"a: &x {b: *x}", kYamlRecursiveAlias, {1, 11}},
  };
  for (const auto& c : cases) {
    const ReadError e = parse_error(c.input);
    EXPECT_EQ(e.message, c.message) << c.input;
    EXPECT_EQ(e.mark, c.mark) << c.input;
  }
}

TEST(YamlReaderTest, AnchorsDoNotCrossDocuments) {
  auto result = parse_yaml_stream("a: &x 1\n---\nb: *x\n");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, kYamlUnknownAnchor);
  // Line numbers run on through the whole stream, while anchors are forgotten at each document.
  // The failure in the second document makes the entire call fail.
  EXPECT_EQ(result.error().mark, (Mark{3, 4}));
}

TEST(YamlReaderTest, AliasBombHitsTheRepetitionLimit) {
  // Nine scalars in a, then eight levels that each hold nine aliases of the level before. A few
  // hundred characters of input would expand to 9^9, or 387,420,489, scalars in the last list.
  std::string text = "a: &a [" + repeat("lol,", 8) + "lol]\n";
  for (char level = 'b'; level <= 'i'; ++level) {
    const char prev = static_cast<char>(level - 1);
    text += fmt::format("{0}: &{0} [{1}*{2}]\n", level, repeat(fmt::format("*{},", prev), 8), prev);
  }
  const ReadError e = parse_error(text);
  EXPECT_EQ(e.message, kYamlRepetitionLimit);
  // Only asks that there is a position. Where exactly the limit strikes depends on how copies are
  // counted, which this test leaves open.
  EXPECT_TRUE(e.mark.known());
}

// A few nodes passed the node count while copying gigabytes: one large
// anchored scalar, aliased many times.
TEST(YamlReaderTest, AliasBombBySizeHitsTheRepetitionLimit) {
  const std::string mib = repeat("x", 1024 * 1024);
  // Builds one anchored node and a list with the given number of aliases to it. The last alias is
  // written separately without a comma, so the count must be at least one.
  auto aliased = [&](std::string anchored, int copies) {
    return "a: &a " + anchored + "\nb: [" + repeat("*a,", copies - 1) + "*a]\n";
  };
  struct Case {
    std::string input;
    bool reads;
  };
  // Sixteen copies of one MiB pass and seventeen do not. The list rows hold two MiB each, so eight
  // copies come to the same sixteen and nine to eighteen.
  const Case cases[] = {
      {aliased(mib, 16), true},
      {aliased(mib, 17), false},
      // Scalars inside an aliased collection count too.
      {aliased("[" + mib + ", " + mib + "]", 8), true},
      {aliased("[" + mib + ", " + mib + "]", 9), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto result = parse_yaml(cases[i].input);
    EXPECT_EQ(result.has_value(), cases[i].reads) << "case " << i;
    if (!result) {
      EXPECT_EQ(result.error().message, kYamlRepetitionLimit) << "case " << i;
    }
  }
  // The budget is per document.
  const std::string doc = aliased(mib, 16);
  // Together the two documents copy 32 MiB, which would fail if they drew on one budget.
  auto stream = parse_yaml_stream(doc + "---\n" + doc);
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  EXPECT_EQ(stream->size(), 2u);
}

TEST(YamlReaderTest, LinearReuseBeyondTheFloorIsAllowed) {
  // 100 copies of a 200-node list: more than the floor, little per event.
  std::string text = "a: &a [" + repeat("x,", 198) + "x]\nb: [" + repeat("*a,", 99) + "*a]\n";
  // Each alias brings in the list node and its 199 scalars, so the hundred copies add 20,000
  // nodes. Unlike in the bombs, the copies do not multiply from level to level.
  const Value doc = parse_ok(text);
  EXPECT_EQ(member(doc, 1).items.size(), 100u);
  EXPECT_EQ(member(doc, 1).items.back().items.size(), 199u);
}

TEST(YamlReaderTest, DepthLimit) {
  struct Case {
    std::string input;
    bool reads;
    Mark mark;  // of the failure
  };
  const std::string deep_anchor = "a: &a " + repeat("[", 100) + repeat("]", 100) + "\n";
  // 128 nested collections read and the 129th fails, marked at the one that goes too deep. Each "-
  // " takes two columns, so the 129th dash is in column 257. In the last row the alias is to
  // blame: three columns for "b: " and 28 brackets put it in column 32.
  const Case cases[] = {
      {repeat("[", 128) + repeat("]", 128), true, {}},
      {repeat("[", 129) + repeat("]", 129), false, {1, 129}},
      {repeat("- ", 128) + "x\n", true, {}},
      {repeat("- ", 129) + "x\n", false, {1, 257}},
      // The root map, 27 lists and the 100 the alias copies in.
      {deep_anchor + "b: " + repeat("[", 27) + "*a" + repeat("]", 27) + "\n", true, {}},
      {deep_anchor + "b: " + repeat("[", 28) + "*a" + repeat("]", 28) + "\n", false, {2, 32}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto result = parse_yaml(c.input);
    EXPECT_EQ(result.has_value(), c.reads) << "case " << i;
    if (!result) {
      EXPECT_EQ(result.error().message, kYamlRecursionLimit) << "case " << i;
      EXPECT_EQ(result.error().mark, c.mark) << "case " << i;
    }
  }
}

TEST(YamlReaderTest, SyntaxErrorsCarryLibyamlTextAndPosition) {
  struct Case {
    std::string input;
    std::string message;
    Mark mark;
  };
  const Case cases[] = {
      {"a: b: c", "mapping values are not allowed in this context", {1, 5}},
      {"a:\n  b: 1\n c: 2\n", "did not find expected key while parsing a block mapping", {3, 2}},
      {"a: \"open\nb: 1\n", "found unexpected end of stream while scanning a quoted scalar", {3, 1}},
      {"a: [1, 2\n", "did not find expected ',' or ']' while parsing a flow sequence", {2, 1}},
      {"a: 1\nb: \xFF\n", "invalid leading UTF-8 octet", {2, 4}},
      // libyaml points at the octet that breaks the sequence, here the line feed.
      {"\xC3\xA9: \xC3\n", "invalid trailing UTF-8 octet", {1, 5}},
      {"a: 1\r\nb: \xFF\n", "invalid leading UTF-8 octet", {2, 4}},
      // UTF-16 is not let in by its byte order mark.
      {"\xFF\xFE" "a: 1", "invalid leading UTF-8 octet", {1, 1}},
  };
  for (const auto& c : cases) {
    const ReadError e = parse_error(c.input);
    EXPECT_EQ(e.message, c.message) << c.input;
    EXPECT_EQ(e.mark, c.mark) << c.input << " got " << e.mark.line << ":" << e.mark.column;
  }
  // The printable form is the message followed by the position.
  EXPECT_EQ(parse_error("a: b: c").to_string(), "mapping values are not allowed in this context at line 1 column 5");
}

TEST(YamlReaderTest, ByteOrderMarkIsSkipped) {
  // The mark takes up no column, so the first key is still at column 1 although three bytes
  // precede it.
  const Value doc = parse_ok("\xEF\xBB\xBF" "a: 1\n");
  EXPECT_EQ(doc.members.at(0).key.mark, (Mark{1, 1}));
  EXPECT_EQ(member(doc, 0).mark, (Mark{1, 4}));
}

}  // namespace
}  // namespace brindle::utils
