#include "utils/text/text.hpp"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace brindle::utils {
namespace {

#define FFFD "\xEF\xBF\xBD"

TEST(Utf8Test, Validation) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},          // é
      {"\xE2\x82\xAC", true},      // €
      {"\xF0\x90\x80\x80", true},  // U+10000
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {std::string_view("a\0b", 3), true},
      {"\x80", false},              // lone continuation byte
      {"\xC0\x80", false},          // overlong NUL
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x80\x80", false},      // overlong
      {"\xF0\x8F\xBF\xBF", false},  // overlong
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\xE2\x82", false},  // cut short at the end
      {"\xE2\x82x", false},
      {"\xC3\xA9\xC3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(std::string(c.bytes));
  }
}

// One U+FFFD per maximal subpart of an ill-formed sequence: a prefix that
// could still have become a character is replaced whole, a byte that can
// start nothing is replaced alone.
TEST(Utf8Test, LossyReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string_view bytes;
    std::string_view expected;
  };
  const Case cases[] = {
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xF0\x90\x80" "b", "a" FFFD "b"},
      {"a\xF0\x90\x80", "a" FFFD},
      {"\xC0\x80", FFFD FFFD},
      {"\xED\xA0\x80", FFFD FFFD FFFD},
      {"\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},
      {"\xE2\x82x", FFFD "x"},
      {"\xE2\x28\xA1", FFFD "(" FFFD},
      {"\xFF\xFE", FFFD FFFD},
      {"\x80\xBF", FFFD FFFD},
      // The Unicode standard's own example of the practice.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" FFFD FFFD FFFD "b" FFFD "c" FFFD FFFD "d"},
  };
  for (const auto& c : cases) {
    auto out = utf8_lossy(c.bytes);
    EXPECT_EQ(out, c.expected) << ::testing::PrintToString(std::string(c.bytes));
    EXPECT_TRUE(is_valid_utf8(out));
  }
}

TEST(UuidTest, IsLowerCaseVersionFour) {
  // Version nibble 4, variant bits 10 (8, 9, a or b); drawing many shows the
  // fixed bits are set on every value, not by chance.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int k = 0; k < 200; ++k) {
    auto id = uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace brindle::utils
