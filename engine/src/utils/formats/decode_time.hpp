/*
 * Decodes a timestamp by reading the value as text under the string rules and then parsing that
 * text; a parse failure carries the value's path and mark.
 */
#pragma once
// Reading RFC 3339 date-times into UTC timestamps.
#include "utils/formats/decode.hpp"
#include "utils/text/time.hpp"

namespace brindle::utils {

template <>
struct Decode<Timestamp> {
  static DecodeResult read(const Value& v, Timestamp& out, Decoder& d) {
    std::string text;
    auto r = decode(v, text, d);
    if (!r) return r;
    auto t = parse_rfc3339(text);
    if (!t) return error::unexpected(d.error(t.error(), v.mark));
    out = *t;
    return {};
  }
};

}  // namespace brindle::utils
