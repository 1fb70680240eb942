/*
 * Checks the path from an encoding's name to decoded UTF-8: labels are resolved to encodings, the
 * charset parameter is taken out of a content type, and bytes are decoded either by encoding name
 * or by a whole content type. Nearly all tests are tables run in a loop with EXPECT, so one
 * failing row does not hide the rows after it, and the row's label, encoding or content type is
 * printed with the failure. Expected text beyond ASCII is written as UTF-8 bytes in hex escapes,
 * so the tests do not depend on how the source file is encoded.
 */
#include "utils/text/charset.hpp"

#include <gtest/gtest.h>

namespace brindle::utils {
namespace {

using namespace std::string_view_literals;

// U+FFFD in UTF-8. It is a macro and not a constant so that the compiler can join it to the
// literals beside it, as in "caf" FFFD.
#define FFFD "\xEF\xBF\xBD"

TEST(CharsetTest, LabelsFollowTheEncodingStandard) {
  struct Case {
    std::string_view label;
    // nullopt means the label must be rejected. That differs from "replacement", which is a real
    // result with a decoder of its own.
    std::optional<std::string_view> encoding;
  };
  const Case cases[] = {
      {"utf-8", "UTF-8"},
      {"UTF8", "UTF-8"},
      {" \t latin1\r\n", "windows-1252"},
      // The standard's windows-1252, not ICU's true Latin-1.
      {"iso-8859-1", "windows-1252"},
      {"US-ASCII", "windows-1252"},
      {"iso-8859-9", "windows-1254"},
      {"utf-16", "UTF-16LE"},
      {"unicodefffe", "UTF-16BE"},
      {"x-mac-ukrainian", "x-mac-cyrillic"},
      {"iso-8859-16", "ISO-8859-16"},
      {"gb2312", "GBK"},
      {"windows-31j", "Shift_JIS"},
      {"windows-949", "EUC-KR"},
      {"iso-2022-kr", "replacement"},
      {"x-user-defined", "x-user-defined"},
      // Labels ICU knows but the standard does not.
      {"latin-1", std::nullopt},
      {"ibm-5348", std::nullopt},
      {"utf-32", std::nullopt},
      {"", std::nullopt},
      // Only ASCII white space is trimmed.
      {"utf-8\v", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoding_for_label(c.label), c.encoding) << c.label;
  }
}

// The value comes back as written: "UTF-8" keeps its capitals, and "a" or "x" is returned although
// it names no encoding. The first of two charset parameters wins. In the koi8-r row the escaped
// quote and the semicolon lie inside a quoted value, so the parser has to step over that value as
// a whole to find the next parameter.
TEST(CharsetTest, CharsetParameterOfContentType) {
  struct Case {
    std::string_view content_type;
    std::optional<std::string> charset;
  };
  const Case cases[] = {
      {"text/plain; charset=iso-8859-1", "iso-8859-1"},
      {"text/plain;charset=\"utf-16\"", "utf-16"},
      {"application/json; CHARSET=UTF-8", "UTF-8"},
      {"text/html; q=\"a\\\"b;c\"; charset=koi8-r", "koi8-r"},
      {"text/plain; charset=a; charset=b", "a"},
      {"text/plain;; charset=x ", "x"},
      {"text/plain", std::nullopt},
      {"text/plain; format=flowed", std::nullopt},
      // Not a media type.
      {"text", std::nullopt},
      {"text/plain; charset", std::nullopt},
      {"text/plain; charset=\"unclosed", std::nullopt},
      {"text/plain charset=utf-8", std::nullopt},
      // Not visible ASCII.
      {"text/plain; charset=\xC3\xA9", std::nullopt},
      {"text/plain; charset=utf-8\x01", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(charset_parameter(c.content_type), c.charset) << c.content_type;
  }
}

// One character per encoding: the table picks the right decoder and ICU
// converter for each, and the converter is present in the installed data.
TEST(CharsetTest, EveryEncodingDecodesItsOwnCharacters) {
  struct Case {
    std::string_view encoding;
    std::string_view bytes;
    std::string_view text;
  };
  // The UTF-16 rows need the sv suffix because they contain zero bytes, at which a plain literal
  // would end. Their units D83D DE00 are the surrogate pair for U+1F600. The ISO-2022-JP row
  // switches to the two-byte set with 1B 24 42, gives the character as 24 22 and returns to ASCII
  // with 1B 28 42. In x-user-defined, bytes from 80 up map to U+F780 onwards, so FF becomes
  // U+F7FF.
  const Case cases[] = {
      {"IBM866", "\x80", "\xD0\x90"},
      {"ISO-8859-2", "\xB1", "\xC4\x85"},
      {"ISO-8859-3", "\xA1", "\xC4\xA6"},
      {"ISO-8859-4", "\xA1", "\xC4\x84"},
      {"ISO-8859-5", "\xB0", "\xD0\x90"},
      {"ISO-8859-6", "\xC7", "\xD8\xA7"},
      {"ISO-8859-7", "\xE1", "\xCE\xB1"},
      {"ISO-8859-8", "\xE0", "\xD7\x90"},
      {"ISO-8859-8-I", "\xE0", "\xD7\x90"},
      {"ISO-8859-10", "\xA1", "\xC4\x84"},
      {"ISO-8859-13", "\xA1", "\xE2\x80\x9D"},
      {"ISO-8859-14", "\xA1", "\xE1\xB8\x82"},
      {"ISO-8859-15", "\xA4", "\xE2\x82\xAC"},
      {"ISO-8859-16", "\xA4\xAA\xFE", "\xE2\x82\xAC\xC8\x98\xC8\x9B"},
      {"KOI8-R", "\xC1", "\xD0\xB0"},
      {"KOI8-U", "\xA4", "\xD1\x94"},
      {"macintosh", "\x80", "\xC3\x84"},
      {"windows-874", "\xA1", "\xE0\xB8\x81"},
      {"windows-1250", "\x8A", "\xC5\xA0"},
      {"windows-1251", "\xC0", "\xD0\x90"},
      {"windows-1252", "caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"windows-1253", "\xE1", "\xCE\xB1"},
      {"windows-1254", "\xF0", "\xC4\x9F"},
      {"windows-1255", "\xE0", "\xD7\x90"},
      {"windows-1256", "\xC7", "\xD8\xA7"},
      {"windows-1257", "\xE0", "\xC4\x85"},
      {"windows-1258", "\xC3", "\xC4\x82"},
      {"x-mac-cyrillic", "\x80", "\xD0\x90"},
      {"GBK", "\xC4\xE3", "\xE4\xBD\xA0"},
      {"gb18030", "\x81\x30\x81\x30", "\xC2\x80"},
      {"Big5", "\xA4\x40", "\xE4\xB8\x80"},
      {"EUC-JP", "\xA4\xA2", "\xE3\x81\x82"},
      {"ISO-2022-JP", "\x1B\x24\x42\x24\x22\x1B\x28\x42", "\xE3\x81\x82"},
      {"Shift_JIS", "\x82\xA0", "\xE3\x81\x82"},
      {"EUC-KR", "\xB0\xA1", "\xEA\xB0\x80"},
      {"UTF-8", "\xC3\xA9", "\xC3\xA9"},
      {"UTF-16LE", "\xE9\x00\x3D\xD8\x00\xDE"sv, "\xC3\xA9\xF0\x9F\x98\x80"},
      {"UTF-16BE", "\x00\xE9\xD8\x3D\xDE\x00"sv, "\xC3\xA9\xF0\x9F\x98\x80"},
      {"x-user-defined", "a\x80\xFF", "a\xEF\x9E\x80\xEF\x9F\xBF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_with_encoding(c.bytes, c.encoding), c.text) << c.encoding;
  }
}

TEST(CharsetTest, MalformedInputBecomesReplacementCharacters) {
  struct Case {
    std::string_view encoding;
    std::string_view bytes;
    std::string_view text;
  };
  // How many replacements appear is part of the contract. ED A0 80 would be a surrogate, which
  // UTF-8 forbids; A0 cannot follow ED, so each of the three bytes is replaced on its own. A lead
  // surrogate followed by "a" costs one replacement and the "a" survives. Literals such as "\xDC"
  // "a\x00" are split because "a" is a hex digit and would otherwise be read as part of the
  // escape.
  const Case cases[] = {
      {"UTF-8", "caf\xE9", "caf" FFFD},
      {"UTF-8", "\xED\xA0\x80", FFFD FFFD FFFD},
      // A lone surrogate, a lead without its trail, an odd last byte.
      {"UTF-16LE", "\x00\xDC" "a\x00"sv, FFFD "a"},
      {"UTF-16LE", "\x00\xD8" "a\x00"sv, FFFD "a"},
      {"UTF-16LE", "\x00\xD8"sv, FFFD},
      {"UTF-16BE", "\x00" "a\x00"sv, "a" FFFD},
      // The whole stream of an unsafe encoding is one replacement.
      {"replacement", "abc", FFFD},
      {"replacement", "", ""},
      {"Shift_JIS", "a\x82", "a" FFFD},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_with_encoding(c.bytes, c.encoding), c.text) << c.encoding;
  }
}

// ICU substitutes U+001A for bytes some converters cannot map; text must
// carry U+FFFD like every other decoder.
TEST(CharsetTest, IcuSubstituteIsTheReplacementCharacter) {
  EXPECT_EQ(decode_with_encoding("\xA0", "EUC-JP"), FFFD);
  // The characters on both sides must survive: only the byte without a mapping is replaced.
  EXPECT_EQ(decode_with_encoding("a\x80z", "Shift_JIS"), "a" FFFD "z");
}

TEST(CharsetTest, ByteOrderMarkOverridesTheLabelAndIsRemoved) {
  struct Case {
    std::string_view encoding;
    std::string_view bytes;
    std::string_view text;
  };
  // EF BB BF selects UTF-8, FF FE UTF-16LE and FE FF UTF-16BE, whatever encoding was asked for. In
  // the second row C3 A9 would come out as two characters if windows-1252 were still used. The
  // mark even wins over "replacement", which would otherwise reduce the stream to a single U+FFFD.
  const Case cases[] = {
      {"UTF-8", "\xEF\xBB\xBFhi", "hi"},
      {"windows-1252", "\xEF\xBB\xBF\xC3\xA9", "\xC3\xA9"},
      {"windows-1252", "\xFF\xFEh\x00"sv, "h"},
      {"UTF-8", "\xFE\xFF\x00h"sv, "h"},
      {"replacement", "\xEF\xBB\xBFok", "ok"},
      // Only at the start.
      {"UTF-8", "a\xEF\xBB\xBF", "a\xEF\xBB\xBF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_with_encoding(c.bytes, c.encoding), c.text) << c.encoding;
  }
}

TEST(CharsetTest, BodyTextFallsBackToUtf8) {
  struct Case {
    std::optional<std::string_view> content_type;
    std::string_view body;
    std::string_view text;
  };
  // The byte E9 tells the outcomes apart: it is an accented e in windows-1252 and a broken
  // sequence in UTF-8. A missing content type, a missing charset, an unknown label and a value
  // that is no media type all end in UTF-8, not in an error. In the last row the label itself is
  // good, but the text before it spoils the whole value.
  const Case cases[] = {
      {"text/plain; charset=iso-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {"text/plain", "caf\xE9", "caf" FFFD},
      {std::nullopt, "caf\xC3\xA9", "caf\xC3\xA9"},
      {"text/plain; charset=no-such-label", "caf\xE9", "caf" FFFD},
      {"not a media type; charset=iso-8859-1", "caf\xE9", "caf" FFFD},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_body_text(c.body, c.content_type), c.text) << c.content_type.value_or("(none)");
  }
}

// Output crosses ICU's fixed buffer many times; a surrogate pair split
// across two fills must still come out whole.
TEST(CharsetTest, LongIcuTextKeepsPairsAcrossBufferFills) {
  std::string bytes;
  std::string expected;
  // Each round yields three UTF-16 units, one for "a" and two for the pair, so 15000 in all. With
  // a buffer size that is not a multiple of three, successive fills end at different places within
  // a round, and some end between the halves of a pair.
  for (int i = 0; i < 5000; ++i) {
    bytes += "a\x94\x39\xFC\x36";  // gb18030 for U+1F600
    expected += "a\xF0\x9F\x98\x80";
  }
  EXPECT_EQ(decode_with_encoding(bytes, "gb18030"), expected);
}

}  // namespace
}  // namespace brindle::utils
