/*
 * Splits an identifier into words and recases each one. The key is first decoded into a list of
 * character classes with byte offsets, so the splitting rules can look one character back and one
 * ahead without decoding again. The words found are views into the key, and ICU then maps their
 * case under the root locale, which keeps the result independent of the host's language settings.
 */
#include "utils/text/title_case.hpp"

#include <memory>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace brindle::utils {
namespace {

enum class Class { Separator, Upper, Lower, Digit, Other };

struct Char {
  std::size_t offset;  // byte offset in the key
  Class cls;
};

Class classify(UChar32 c) {
  if (c == '_' || c == '-' || c == ' ') return Class::Separator;
  if (c >= '0' && c <= '9') return Class::Digit;
  if (c < 0) return Class::Other;  // invalid UTF-8
  if (u_isUUppercase(c)) return Class::Upper;
  if (u_isULowercase(c)) return Class::Lower;
  return Class::Other;
}

bool is_letter(Class c) { return c == Class::Upper || c == Class::Lower; }

bool boundary(Class prev, Class cur, const Class* next) {
  if (prev == Class::Lower && cur == Class::Upper) return true;
  if (is_letter(prev) && cur == Class::Digit) return true;
  if (prev == Class::Digit && is_letter(cur)) return true;
  return prev == Class::Upper && cur == Class::Upper && next && *next == Class::Lower;
}

// First grapheme cluster upper-cased, the rest lower-cased: full mappings,
// so one character may become several.
std::string capitalize(std::string_view word, icu::BreakIterator* graphemes) {
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<int32_t>(word.size())));
  int32_t split = text.length();
  if (graphemes) {
    graphemes->setText(text);
    int32_t end = graphemes->next();
    // The split is counted in UTF-16 units, and a cluster may span several, such as a letter with
    // its combining accent.
    if (end != icu::BreakIterator::DONE) split = end;
  } else {
    // Moves by one code point, so a surrogate pair is not cut in half.
    split = text.moveIndex32(0, 1);
  }
  // Both parts may alias the buffer of text, so text must stay unmodified while they are in use;
  // ICU copies before changing their case.
  icu::UnicodeString first = text.tempSubString(0, split);
  icu::UnicodeString rest = text.tempSubString(split);
  first.toUpper(icu::Locale::getRoot());
  rest.toLower(icu::Locale::getRoot());
  std::string out;
  first.append(rest).toUTF8String(out);
  return out;
}

}  // namespace

std::string title_case(std::string_view key) {
  std::vector<Char> chars;
  chars.reserve(key.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(key.data());
  int32_t length = static_cast<int32_t>(key.size());
  for (int32_t i = 0; i < length;) {
    // Saved before U8_NEXT moves i past the character.
    std::size_t offset = static_cast<std::size_t>(i);
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    chars.push_back(Char{offset, classify(c)});
  }

  std::vector<std::string_view> words;
  std::size_t start = 0;
  bool in_word = false;
  auto end_word = [&](std::size_t end) {
    // A run of separators, or one at either end of the key, adds no empty word.
    if (in_word && end > start) words.push_back(key.substr(start, end - start));
    in_word = false;
  };
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const Char& c = chars[i];
    if (c.cls == Class::Separator) {
      end_word(c.offset);
      continue;
    }
    if (in_word) {
      const Class* next = i + 1 < chars.size() ? &chars[i + 1].cls : nullptr;
      // in_word implies an earlier character of the same word, so i - 1 is valid. Ending the word
      // clears the flag, and the test below then opens the next word at this very character, so
      // none is lost.
      if (boundary(chars[i - 1].cls, c.cls, next)) end_word(c.offset);
    }
    if (!in_word) {
      start = c.offset;
      in_word = true;
    }
  }
  end_word(key.size());

  UErrorCode status = U_ZERO_ERROR;
  // Created once and pointed at each word in turn by capitalize.
  std::unique_ptr<icu::BreakIterator> graphemes(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) graphemes.reset();  // without ICU data: the first code point
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out.push_back(' ');
    out += capitalize(words[i], graphemes.get());
  }
  return out;
}

}  // namespace brindle::utils
