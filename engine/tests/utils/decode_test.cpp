// The typed decoders against small records shaped like the manifest's:
// required, defaulted and optional fields, a nested record, a flattened
// tagged part and a unit enumeration.
#include "utils/formats/decode.hpp"

#include <gtest/gtest.h>

#include "utils/formats/json_reader.hpp"

namespace brindle::utils {

// The order must match kModeNames, because Decode<Mode> casts the index of the matched name
// straight to this type: "always" is at index 2 and so becomes Mode::Always.
enum class Mode { Never, Limited, Always };
constexpr std::string_view kModeNames[] = {"never", "limited", "always"};

// These initialisers are the defaults the tests expect when a key is absent: Limited, 3 attempts
// and "15s".
struct Policy {
  Mode mode = Mode::Limited;
  std::uint32_t attempts = 3;
  std::string delay = "15s";
};

// Both fields may be left out of an object, yet neither has a default. The array form treats that
// differently from Policy's defaulted fields.
struct Limits {
  std::optional<std::string> memory;
  std::optional<float> cpu;
};

// Nothing here is required, so an object with only a label and the type "binary" is a complete
// Svc. Site requires its port, which lets the tests provoke a missing field inside the tagged
// part.
struct Bin {
  std::optional<std::uint16_t> port;
  std::vector<std::string> args;
};
struct Site {
  std::uint16_t port = 0;
  bool spa = false;
};
using Kind = std::variant<Bin, Site>;
// Same order as the alternatives of Kind: index 0 selects Bin and index 1 selects Site, whether
// the document gives the name or the number.
constexpr std::string_view kKindNames[] = {"binary", "static"};

struct Svc {
  std::string label;
  std::optional<std::string> description;
  Policy restart;
  std::unordered_map<std::string, std::string> env;
  // Not listed among the record's fields. It is filled by flatten from members that stand beside
  // label and the others in the same object.
  Kind config;
};

// The specialisations stand outside the unnamed namespace below because C++ allows them only in a
// namespace that encloses the primary template.
template <>
struct Decode<Mode> {
  static DecodeResult read(const Value& v, Mode& out, Decoder& d) {
    auto idx = read_unit_variant(v, kModeNames, "Mode", d);
    if (!idx) return error::unexpected(std::move(idx).error());
    // Correct only while the enumerators count up from 0 in the order of kModeNames.
    out = static_cast<Mode>(*idx);
    return {};
  }
};

template <>
struct Record<Policy> {
  static constexpr std::string_view name = "Policy";
  // The order matters for the array form, where values are matched by position: ["always"] sets
  // mode and leaves the other two at their defaults. Names and positions must therefore be changed
  // with care, as both are part of the accepted input.
  static constexpr auto fields = std::tuple{defaulted("mode", &Policy::mode),
                                            defaulted("attempts", &Policy::attempts),
                                            defaulted("delay", &Policy::delay)};
};
template <>
struct Record<Limits> {
  static constexpr std::string_view name = "Limits";
  static constexpr auto fields = std::tuple{optional("memory", &Limits::memory), optional("cpu", &Limits::cpu)};
};
template <>
struct Record<Bin> {
  static constexpr std::string_view name = "Bin";
  static constexpr auto fields = std::tuple{optional("port", &Bin::port), defaulted("args", &Bin::args)};
};
template <>
struct Record<Site> {
  static constexpr std::string_view name = "Site";
  static constexpr auto fields = std::tuple{required("port", &Site::port), defaulted("spa", &Site::spa)};
};
template <>
struct Record<Svc> {
  static constexpr std::string_view name = "Svc";
  static constexpr auto fields =
      std::tuple{required("label", &Svc::label), optional("description", &Svc::description),
                 defaulted("restart", &Svc::restart), defaulted("env", &Svc::env)};
  // Picks the alternative by the "type" member and reads its fields from the same member list.
  // Paths in errors therefore say "port", with no "config" in front.
  static DecodeResult flatten(Svc& out, MemberList rest, Decoder& d, Mark mark) {
    return read_tagged(rest, out.config, "type", kKindNames, d, mark);
  }
};

namespace {

template <class T>
error::Expected<T, ReadError> json(std::string_view text) {
  auto v = parse_json(text);
  if (!v) return error::unexpected(std::move(v).error());
  return from_value<T>(*v, Format::Json);
}

TEST(DecodeTest, DefaultsAndFlattenedPart) {
  // "type" comes before "label", and "x" is unknown and holds nested values. Neither the order nor
  // the extra member may disturb the result.
  auto s = json<Svc>(R"({"type":"binary","label":"L","x":{"deep":[1]}})");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->label, "L");
  EXPECT_FALSE(s->description);
  EXPECT_EQ(s->restart.mode, Mode::Limited);
  EXPECT_EQ(s->restart.attempts, 3u);
  ASSERT_TRUE(std::holds_alternative<Bin>(s->config));
  EXPECT_FALSE(std::get<Bin>(s->config).port);

  // The port comes before the tag that says which alternative it belongs to, so it must still be
  // available once the tag is known. "args" is a field of Bin only and is ignored for Site.
  auto site = json<Svc>(R"({"label":"L","port":8080,"type":1,"args":["ignored"]})");
  ASSERT_TRUE(site) << site.error().to_string();
  ASSERT_TRUE(std::holds_alternative<Site>(site->config));
  EXPECT_EQ(std::get<Site>(site->config).port, 8080);
}

TEST(DecodeTest, ErrorTexts) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Columns count from 1. A wrong value is reported where the value starts, a duplicate where its
  // second key starts, and a missing field at the start of the object. In
  // {"label":"a","type":"Static"} the key "type" takes columns 14 to 19 and the colon 20, so the
  // value is at 21. Nested errors carry a path, such as args[1] or env.PORT. A number of the right
  // kind but out of range is an invalid value, while a fraction or a string is an invalid type.
  const Case cases[] = {
      {R"({"type":"binary"})", "missing field `label` at line 1 column 1"},
      {R"({"label":"a","label":"b","type":"binary"})", "duplicate field `label` at line 1 column 14"},
      {R"({"label":"a"})", "missing field `type` at line 1 column 1"},
      {R"({"label":"a","type":"binary","type":"static"})", "duplicate field `type` at line 1 column 30"},
      {R"({"label":"a","type":"Static"})", "type: unknown variant `Static`, expected `binary` or `static` at line 1 column 21"},
      {R"({"label":"a","type":2})", "type: invalid value: integer `2`, expected variant index 0 <= i < 2 at line 1 column 21"},
      {R"({"label":"a","type":-1})", "type: invalid type: integer `-1`, expected variant identifier at line 1 column 21"},
      {R"({"label":"a","type":true})", "type: invalid type: boolean `true`, expected variant identifier at line 1 column 21"},
      {R"({"label":"a","type":"static"})", "missing field `port` at line 1 column 1"},
      {R"({"label":"a","type":"static","port":70000})", "port: invalid value: integer `70000`, expected u16 at line 1 column 37"},
      {R"({"label":"a","type":"static","port":null})", "port: invalid type: null, expected u16 at line 1 column 37"},
      {R"({"label":"a","type":"static","port":1,"spa":"true"})", "spa: invalid type: string \"true\", expected a boolean at line 1 column 45"},
      {R"({"label":"a","type":"binary","args":["x",5]})", "args[1]: invalid type: integer `5`, expected a string at line 1 column 42"},
      {R"({"label":null,"type":"binary"})", "label: invalid type: null, expected a string at line 1 column 10"},
      {R"({"label":"a","env":{"PORT":8080},"type":"binary"})", "env.PORT: invalid type: integer `8080`, expected a string at line 1 column 28"},
      {R"({"label":"a","restart":null,"type":"binary"})", "restart: invalid type: null, expected struct Policy at line 1 column 24"},
      {R"({"label":"a","restart":{"mode":"Always"},"type":"binary"})", "restart.mode: unknown variant `Always`, expected one of `never`, `limited`, `always` at line 1 column 32"},
      {R"({"label":"a","restart":{"mode":3},"type":"binary"})", "restart.mode: expected value at line 1 column 32"},
      {R"({"label":"a","restart":{"attempts":-1},"type":"binary"})", "restart.attempts: invalid value: integer `-1`, expected u32 at line 1 column 36"},
      {R"({"label":"a","restart":{"attempts":3.5},"type":"binary"})", "restart.attempts: invalid type: floating point `3.5`, expected u32 at line 1 column 36"},
      {R"({"label":"a","restart":["never",1,"1s",4],"type":"binary"})", "restart: invalid length 4, expected struct Policy with 3 elements at line 1 column 24"},
      {R"([1])", "invalid type: sequence, expected struct Svc at line 1 column 1"},
      {R"("svc")", "invalid type: string \"svc\", expected struct Svc at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto s = json<Svc>(c.text);
    // Must be an ASSERT, as the next line reads an error that exists only after a failure.
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().to_string(), c.expected) << c.text;
  }
}

TEST(DecodeTest, ErrorsComeInFieldOrderThenTag) {
  // Own fields first (document order), then missing ones, then the tag, then the variant.
  auto s = json<Svc>(R"({"type":"nope","port":99999,"restart":{"attempts":"x"}})");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "invalid type: string \"x\", expected u32");
  // With the bad restart gone, the missing label comes before the unknown tag.
  s = json<Svc>(R"({"type":"nope"})");
  EXPECT_EQ(s.error().message, "missing field `label`");
}

TEST(DecodeTest, ArrayFormOfRecordsWithoutFlattenedPart) {
  auto p = json<Policy>(R"(["always"])");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->mode, Mode::Always);
  EXPECT_EQ(p->attempts, 3u);
  EXPECT_EQ(p->delay, "15s");
  // Optional fields without a default must all be given in the array form.
  auto l = json<Limits>(R"(["1GB"])");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message, "invalid length 1, expected struct Limits with 2 elements");
  // null fills the second position, so the length is right and cpu is still left empty.
  auto full = json<Limits>(R"(["1GB", null])");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->memory, "1GB");
  EXPECT_FALSE(full->cpu);
}

// Besides a plain string, a variant may be an object whose only key is its name, but then the
// value must be null. A payload of 1 is refused, and so is null in place of the whole variant.
TEST(DecodeTest, UnitVariantForms) {
  auto p = json<Policy>(R"({"mode":{"never":null}})");
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->mode, Mode::Never);
  EXPECT_FALSE(json<Policy>(R"({"mode":{"never":1}})"));
  EXPECT_FALSE(json<Policy>(R"({"mode":null})"));
}

TEST(DecodeTest, OptionalNullIsAbsentAndUnknownKeysAreSkipped) {
  // Keys are matched with their case, so "Memory" is just another unknown key and does not
  // overwrite the null. The integer 2 is accepted for a float field.
  auto l = json<Limits>(R"({"memory":null,"cpu":2,"Memory":"x","other":[{"a":[]}]})");
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->memory);
  EXPECT_EQ(l->cpu, 2.0f);
}

TEST(DecodeTest, MapKeepsLaterDuplicate) {
  // Maps are more lenient than records here: a repeated record field such as label is an error,
  // while a repeated map key replaces the earlier value.
  auto s = json<Svc>(R"({"label":"a","type":"binary","env":{"A":"1","A":"2"}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->env.at("A"), "2");
}

TEST(DecodeTest, UnknownVariantListings) {
  struct Case {
    std::vector<std::string_view> names;
    std::string expected;
  };
  // The wording depends on the count: none, one, two joined by "or", and from three on a list
  // after "one of".
  const Case cases[] = {
      {{}, "there are no variants"},
      {{"a"}, "`a`"},
      {{"a", "b"}, "`a` or `b`"},
      {{"a", "b", "c"}, "one of `a`, `b`, `c`"},
  };
  for (const auto& c : cases) EXPECT_EQ(expected_names(c.names), c.expected);
}

}  // namespace
}  // namespace brindle::utils
