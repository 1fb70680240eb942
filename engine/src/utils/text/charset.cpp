#include "utils/text/charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "utils/text/text.hpp"

namespace brindle::utils {
namespace {

// Labels come from the standard rather than from ICU's alias table: ICU maps
// "iso-8859-1" and "us-ascii" to true Latin-1 where the standard means
// windows-1252, and knows many labels the standard does not (which must fall
// back to UTF-8). The conversion itself is ICU's for the legacy encodings;
// the Unicode ones, x-user-defined, replacement and ISO-8859-16 (absent from
// Debian's trimmed ICU data) are decoded here.
enum class Decoder { Utf8, Utf16Le, Utf16Be, Replacement, UserDefined, Iso8859_16, Icu };

struct Encoding {
  std::string_view name;
  Decoder decoder;
  const char* icu_name = nullptr;
};

constexpr std::array kEncodings = {
    Encoding{"UTF-8", Decoder::Utf8},
    Encoding{"IBM866", Decoder::Icu, "ibm-866"},
    Encoding{"ISO-8859-2", Decoder::Icu, "ISO-8859-2"},
    Encoding{"ISO-8859-3", Decoder::Icu, "ISO-8859-3"},
    Encoding{"ISO-8859-4", Decoder::Icu, "ISO-8859-4"},
    Encoding{"ISO-8859-5", Decoder::Icu, "ISO-8859-5"},
    Encoding{"ISO-8859-6", Decoder::Icu, "ISO-8859-6"},
    Encoding{"ISO-8859-7", Decoder::Icu, "ISO-8859-7"},
    Encoding{"ISO-8859-8", Decoder::Icu, "ISO-8859-8"},
    // Same bytes as ISO-8859-8; only the display direction differs.
    Encoding{"ISO-8859-8-I", Decoder::Icu, "ISO-8859-8"},
    Encoding{"ISO-8859-10", Decoder::Icu, "ISO-8859-10"},
    Encoding{"ISO-8859-13", Decoder::Icu, "ISO-8859-13"},
    Encoding{"ISO-8859-14", Decoder::Icu, "ISO-8859-14"},
    Encoding{"ISO-8859-15", Decoder::Icu, "ISO-8859-15"},
    Encoding{"ISO-8859-16", Decoder::Iso8859_16},
    Encoding{"KOI8-R", Decoder::Icu, "KOI8-R"},
    Encoding{"KOI8-U", Decoder::Icu, "KOI8-U"},
    Encoding{"macintosh", Decoder::Icu, "macintosh"},
    Encoding{"windows-874", Decoder::Icu, "windows-874"},
    Encoding{"windows-1250", Decoder::Icu, "windows-1250"},
    Encoding{"windows-1251", Decoder::Icu, "windows-1251"},
    Encoding{"windows-1252", Decoder::Icu, "windows-1252"},
    Encoding{"windows-1253", Decoder::Icu, "windows-1253"},
    Encoding{"windows-1254", Decoder::Icu, "windows-1254"},
    Encoding{"windows-1255", Decoder::Icu, "windows-1255"},
    Encoding{"windows-1256", Decoder::Icu, "windows-1256"},
    Encoding{"windows-1257", Decoder::Icu, "windows-1257"},
    Encoding{"windows-1258", Decoder::Icu, "windows-1258"},
    Encoding{"x-mac-cyrillic", Decoder::Icu, "x-mac-cyrillic"},
    // The standard decodes GBK with the gb18030 decoder.
    Encoding{"GBK", Decoder::Icu, "gb18030"},
    Encoding{"gb18030", Decoder::Icu, "gb18030"},
    // The standard's Big5 includes the HKSCS extensions.
    Encoding{"Big5", Decoder::Icu, "Big5-HKSCS"},
    Encoding{"EUC-JP", Decoder::Icu, "EUC-JP"},
    Encoding{"ISO-2022-JP", Decoder::Icu, "ISO-2022-JP"},
    Encoding{"Shift_JIS", Decoder::Icu, "windows-31j"},
    // The standard's EUC-KR is Microsoft's superset.
    Encoding{"EUC-KR", Decoder::Icu, "windows-949"},
    Encoding{"replacement", Decoder::Replacement},
    Encoding{"UTF-16BE", Decoder::Utf16Be},
    Encoding{"UTF-16LE", Decoder::Utf16Le},
    Encoding{"x-user-defined", Decoder::UserDefined},
};

const Encoding* find_encoding(std::string_view name) {
  for (const auto& e : kEncodings) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

struct Label {
  std::string_view label;
  std::string_view encoding;
};

// Every label of the standard, lower case.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", "UTF-8"}, {"unicode11utf8", "UTF-8"}, {"unicode20utf8", "UTF-8"},
    {"utf-8", "UTF-8"}, {"utf8", "UTF-8"}, {"x-unicode20utf8", "UTF-8"},
    {"866", "IBM866"}, {"cp866", "IBM866"}, {"csibm866", "IBM866"}, {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"}, {"iso-8859-2", "ISO-8859-2"}, {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"}, {"iso88592", "ISO-8859-2"}, {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"}, {"l2", "ISO-8859-2"}, {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"}, {"iso-8859-3", "ISO-8859-3"}, {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"}, {"iso88593", "ISO-8859-3"}, {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"}, {"l3", "ISO-8859-3"}, {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"}, {"iso-8859-4", "ISO-8859-4"}, {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"}, {"iso88594", "ISO-8859-4"}, {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"}, {"l4", "ISO-8859-4"}, {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"}, {"cyrillic", "ISO-8859-5"}, {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"}, {"iso8859-5", "ISO-8859-5"}, {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"}, {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"}, {"asmo-708", "ISO-8859-6"}, {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"}, {"csisolatinarabic", "ISO-8859-6"}, {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"}, {"iso-8859-6-e", "ISO-8859-6"}, {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"}, {"iso8859-6", "ISO-8859-6"}, {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"}, {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"}, {"ecma-118", "ISO-8859-7"}, {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"}, {"greek8", "ISO-8859-7"}, {"iso-8859-7", "ISO-8859-7"},
    {"iso-ir-126", "ISO-8859-7"}, {"iso8859-7", "ISO-8859-7"}, {"iso88597", "ISO-8859-7"},
    {"iso_8859-7", "ISO-8859-7"}, {"iso_8859-7:1987", "ISO-8859-7"}, {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"}, {"csisolatinhebrew", "ISO-8859-8"}, {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"}, {"iso-8859-8-e", "ISO-8859-8"}, {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"}, {"iso88598", "ISO-8859-8"}, {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"}, {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"}, {"iso-8859-8-i", "ISO-8859-8-I"}, {"logical", "ISO-8859-8-I"},
    {"csisolatin6", "ISO-8859-10"}, {"iso-8859-10", "ISO-8859-10"}, {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"}, {"iso885910", "ISO-8859-10"}, {"l6", "ISO-8859-10"},
    {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"}, {"iso8859-13", "ISO-8859-13"}, {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"}, {"iso8859-14", "ISO-8859-14"}, {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"}, {"iso-8859-15", "ISO-8859-15"}, {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"}, {"iso_8859-15", "ISO-8859-15"}, {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"}, {"koi", "KOI8-R"}, {"koi8", "KOI8-R"}, {"koi8-r", "KOI8-R"},
    {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"}, {"koi8-u", "KOI8-U"},
    {"csmacintosh", "macintosh"}, {"mac", "macintosh"}, {"macintosh", "macintosh"},
    {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"}, {"iso-8859-11", "windows-874"}, {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"}, {"tis-620", "windows-874"}, {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"}, {"windows-1250", "windows-1250"}, {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"}, {"windows-1251", "windows-1251"}, {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"}, {"ascii", "windows-1252"}, {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"}, {"csisolatin1", "windows-1252"}, {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"}, {"iso-ir-100", "windows-1252"}, {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"}, {"iso_8859-1", "windows-1252"}, {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"}, {"latin1", "windows-1252"}, {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"}, {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"}, {"windows-1253", "windows-1253"}, {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"}, {"csisolatin5", "windows-1254"}, {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"}, {"iso8859-9", "windows-1254"}, {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"}, {"iso_8859-9:1989", "windows-1254"}, {"l5", "windows-1254"},
    {"latin5", "windows-1254"}, {"windows-1254", "windows-1254"}, {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"}, {"windows-1255", "windows-1255"}, {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"}, {"windows-1256", "windows-1256"}, {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"}, {"windows-1257", "windows-1257"}, {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"}, {"windows-1258", "windows-1258"}, {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"}, {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "GBK"}, {"csgb2312", "GBK"}, {"csiso58gb231280", "GBK"}, {"gb2312", "GBK"},
    {"gb_2312", "GBK"}, {"gb_2312-80", "GBK"}, {"gbk", "GBK"}, {"iso-ir-58", "GBK"}, {"x-gbk", "GBK"},
    {"gb18030", "gb18030"},
    {"big5", "Big5"}, {"big5-hkscs", "Big5"}, {"cn-big5", "Big5"}, {"csbig5", "Big5"},
    {"x-x-big5", "Big5"},
    {"cseucpkdfmtjapanese", "EUC-JP"}, {"euc-jp", "EUC-JP"}, {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"}, {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "Shift_JIS"}, {"ms932", "Shift_JIS"}, {"ms_kanji", "Shift_JIS"},
    {"shift-jis", "Shift_JIS"}, {"shift_jis", "Shift_JIS"}, {"sjis", "Shift_JIS"},
    {"windows-31j", "Shift_JIS"}, {"x-sjis", "Shift_JIS"},
    {"cseuckr", "EUC-KR"}, {"csksc56011987", "EUC-KR"}, {"euc-kr", "EUC-KR"}, {"iso-ir-149", "EUC-KR"},
    {"korean", "EUC-KR"}, {"ks_c_5601-1987", "EUC-KR"}, {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"}, {"ksc_5601", "EUC-KR"}, {"windows-949", "EUC-KR"},
    {"csiso2022kr", "replacement"}, {"hz-gb-2312", "replacement"}, {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"}, {"iso-2022-kr", "replacement"}, {"replacement", "replacement"},
    {"unicodefffe", "UTF-16BE"}, {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"}, {"iso-10646-ucs-2", "UTF-16LE"}, {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"}, {"unicodefeff", "UTF-16LE"}, {"utf-16", "UTF-16LE"},
    {"utf-16le", "UTF-16LE"},
    {"x-user-defined", "x-user-defined"},
};

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";


// UTF-16 code units to UTF-8; an unpaired surrogate becomes U+FFFD. Units
// arrive in pieces (ICU's buffer, or byte pairs), so a lead surrogate may
// wait for the next piece.
class Utf16Appender {
 public:
  explicit Utf16Appender(std::string& out) : out_(out) {}
  void push(char16_t unit) {
    if (lead_ != 0) {
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        append_utf8(out_, 0x10000 + ((char32_t(lead_) - 0xD800) << 10) + (unit - 0xDC00));
        lead_ = 0;
        return;
      }
      out_.append(kReplacement);
      lead_ = 0;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead_ = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out_.append(kReplacement);
    } else {
      append_utf8(out_, unit);
    }
  }
  void finish() {
    if (lead_ != 0) out_.append(kReplacement);
    lead_ = 0;
  }

 private:
  std::string& out_;
  char16_t lead_ = 0;
};

std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  Utf16Appender units(out);
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    units.push(big_endian ? char16_t(byte(i) << 8 | byte(i + 1)) : char16_t(byte(i + 1) << 8 | byte(i)));
  }
  units.finish();
  if (i < bytes.size()) out.append(kReplacement);  // a lone last byte
  return out;
}

std::string decode_user_defined(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char b : bytes) append_utf8(out, b < 0x80 ? char32_t(b) : char32_t(0xF780 + b - 0x80));
  return out;
}

// The upper half, 0xA0 to 0xFF; 0x80 to 0x9F are the C1 controls.
constexpr std::array<char16_t, 96> kIso8859_16High = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB,
    0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102,
    0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB,
    0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,
};

std::string decode_iso8859_16(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char b : bytes) append_utf8(out, b < 0xA0 ? char32_t(b) : char32_t(kIso8859_16High[b - 0xA0]));
  return out;
}

// ICU's own substitute is U+001A for some single-byte converters; the
// standard always wants U+FFFD.
void substitute_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                            UConverterCallbackReason reason, UErrorCode* status) {
  if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
  static const UChar kFffd = 0xFFFD;
  *status = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &kFffd, 1, 0, status);
}

struct ConverterClose {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

std::string decode_icu(std::string_view bytes, const char* converter_name) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterClose> converter(ucnv_open(converter_name, &status));
  // Only an ICU build without this converter's data gets here; decoding
  // must not fail, so the text is taken as UTF-8.
  if (U_FAILURE(status)) return utf8_lossy(bytes);
  ucnv_setToUCallBack(converter.get(), substitute_replacement, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return utf8_lossy(bytes);

  std::string out;
  out.reserve(bytes.size());
  Utf16Appender units(out);
  const char* source = bytes.data();
  const char* source_end = bytes.data() + bytes.size();
  std::array<UChar, 4096> buffer;
  for (;;) {
    UChar* target = buffer.data();
    status = U_ZERO_ERROR;
    ucnv_toUnicode(converter.get(), &target, buffer.data() + buffer.size(), &source, source_end, nullptr,
                   /*flush=*/true, &status);
    for (const UChar* u = buffer.data(); u != target; ++u) units.push(*u);
    if (status != U_BUFFER_OVERFLOW_ERROR) break;
  }
  units.finish();
  return out;
}

}  // namespace

std::optional<std::string_view> encoding_for_label(std::string_view label) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  while (!label.empty() && is_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_space(label.back())) label.remove_suffix(1);
  std::string lower(label);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  static const auto* const labels = [] {
    auto* map = new std::unordered_map<std::string_view, std::string_view>();
    for (const auto& l : kLabels) map->emplace(l.label, l.encoding);
    return map;
  }();
  auto it = labels->find(lower);
  if (it == labels->end()) return std::nullopt;
  return it->second;
}

namespace {

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A media type with its parameters, after RFC 9110: type "/" subtype
// *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] ). Fills `charset`
// with the first charset parameter's value; false when the text does not
// parse.
bool parse_media_type(std::string_view text, std::optional<std::string>& charset) {
  std::size_t i = 0;
  auto skip_ows = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  auto token = [&] {
    std::size_t start = i;
    while (i < text.size() && is_token_char(text[i])) ++i;
    return text.substr(start, i - start);
  };
  skip_ows();
  if (token().empty()) return false;
  if (i >= text.size() || text[i] != '/') return false;
  ++i;
  if (token().empty()) return false;
  for (;;) {
    skip_ows();
    if (i >= text.size()) return true;
    if (text[i] != ';') return false;
    ++i;
    skip_ows();
    if (i >= text.size() || text[i] == ';') continue;
    std::string_view name = token();
    if (name.empty() || i >= text.size() || text[i] != '=') return false;
    ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char c = text[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          if (i >= text.size()) return false;
          c = text[i++];
        }
        value.push_back(c);
      }
      if (!closed) return false;
    } else {
      std::string_view bare = token();
      if (bare.empty()) return false;
      value = bare;
    }
    bool is_charset = name.size() == 7 && std::equal(name.begin(), name.end(), "charset", [](char a, char b) {
                        return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
                      });
    if (is_charset && !charset) charset = std::move(value);
  }
}

}  // namespace

std::optional<std::string> charset_parameter(std::string_view content_type) {
  for (char c : content_type) {
    auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b < 0x7F))) return std::nullopt;
  }
  std::optional<std::string> charset;
  if (!parse_media_type(content_type, charset)) return std::nullopt;
  return charset;
}

std::string decode_with_encoding(std::string_view bytes, std::string_view encoding) {
  const Encoding* e = find_encoding(encoding);
  if (e == nullptr) e = find_encoding("UTF-8");
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
    e = find_encoding("UTF-8");
  } else if (bytes.starts_with("\xFE\xFF")) {
    bytes.remove_prefix(2);
    e = find_encoding("UTF-16BE");
  } else if (bytes.starts_with("\xFF\xFE")) {
    bytes.remove_prefix(2);
    e = find_encoding("UTF-16LE");
  }
  switch (e->decoder) {
    case Decoder::Utf8: return utf8_lossy(bytes);
    case Decoder::Utf16Le: return decode_utf16(bytes, false);
    case Decoder::Utf16Be: return decode_utf16(bytes, true);
    // The standard gives one U+FFFD for the whole stream: these encodings
    // are unsafe to decode at all.
    case Decoder::Replacement: return bytes.empty() ? std::string() : std::string(kReplacement);
    case Decoder::UserDefined: return decode_user_defined(bytes);
    case Decoder::Iso8859_16: return decode_iso8859_16(bytes);
    case Decoder::Icu: return decode_icu(bytes, e->icu_name);
  }
  return utf8_lossy(bytes);
}

std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type) {
  std::string_view encoding = "UTF-8";
  if (content_type) {
    if (auto charset = charset_parameter(*content_type)) {
      if (auto known = encoding_for_label(*charset)) encoding = *known;
    }
  }
  return decode_with_encoding(body, encoding);
}

}  // namespace brindle::utils
