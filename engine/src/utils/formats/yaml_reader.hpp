#pragma once
// The YAML reader: YAML text to positioned generic values, for the decoders.
//
// Scalars keep their text, style and tag beside their resolved kind, so an
// empty plain value, a plain "~" and a quoted "" stay apart. An empty value
// (a key with nothing after it, an empty document) is a Plain Null with empty
// text. Mappings keep their members in document order, duplicate keys
// included; "<<" is an ordinary key. An alias becomes a copy of its anchored
// node: the copy's own mark is the alias's position, the nodes inside it keep
// the positions of the anchored text. `style` describes scalars only:
// collections leave it at its default.
#include <cstddef>
#include <string_view>
#include <vector>

#include "error/expected.hpp"
#include "utils/formats/value.hpp"

namespace brindle::utils {

inline constexpr std::string_view kYamlNoDocument = "EOF while parsing a value";
inline constexpr std::string_view kYamlManyDocuments =
    "deserializing from YAML containing more than one document is not supported";
inline constexpr std::string_view kYamlUnknownAnchor = "unknown anchor";
// An alias inside the node its anchor names: no tree can hold it.
inline constexpr std::string_view kYamlRecursiveAlias = "alias refers to an enclosing node";
// Aliases may copy in up to 100 nodes per parsed event, 10000 at the least,
// and up to kYamlMaxExpandedBytes of scalar text per document.
inline constexpr std::string_view kYamlRepetitionLimit = "repetition limit exceeded";
inline constexpr std::size_t kYamlMaxExpandedBytes = 16 * 1024 * 1024;
inline constexpr std::string_view kYamlRecursionLimit = "recursion limit exceeded";

// Collections nested deeper than this fail, counting those copied in by aliases.
inline constexpr std::size_t kYamlMaxDepth = 128;

// Every document of the stream, in order (an empty stream gives none).
error::Expected<std::vector<Value>, ReadError> parse_yaml_stream(std::string_view text);

// Exactly one document: none fails with kYamlNoDocument, more than one with
// kYamlManyDocuments.
error::Expected<Value, ReadError> parse_yaml(std::string_view text);

}  // namespace brindle::utils
