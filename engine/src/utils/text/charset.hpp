#pragma once
// Text of an HTTP response body: the charset its Content-Type names, looked
// up among the labels of the WHATWG Encoding Standard, decoded to UTF-8.
#include <optional>
#include <string>
#include <string_view>

namespace brindle::utils {

// The standard name of the encoding a label stands for ("latin1" and
// "us-ascii" are "windows-1252", "utf-16" is "UTF-16LE"), or none for a label
// the standard does not list. ASCII white space around the label is ignored,
// letter case too.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// The "charset" parameter of a Content-Type value, unquoted; none when the
// value is not visible ASCII, does not parse as a media type or has no
// charset.
std::optional<std::string> charset_parameter(std::string_view content_type);

// Decodes bytes in the encoding of that standard name to UTF-8. A leading
// byte-order mark (UTF-8, UTF-16LE, UTF-16BE) overrides the encoding and is
// removed; malformed or unmapped input becomes U+FFFD. Never fails.
std::string decode_with_encoding(std::string_view bytes, std::string_view encoding);

// A response body as text: the Content-Type's charset when it names a known
// encoding, UTF-8 otherwise.
std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type);

}  // namespace brindle::utils
