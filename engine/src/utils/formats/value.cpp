/*
 * Turns read errors and value kinds into the words shown in diagnostics.
 */
#include "utils/formats/value.hpp"

#include <fmt/format.h>

namespace brindle::utils {

std::string ReadError::to_string() const {
  std::string out;
  if (!path.empty()) out = path + ": ";
  out += message;
  if (mark.known()) out += fmt::format(" at line {} column {}", mark.line, mark.column);
  return out;
}

const char* kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::Null: return "null";
    case ValueKind::Bool: return "boolean";
    // Both integer kinds share one name, because the split between them reflects the sign of the
    // number and not what the document's writer chose.
    case ValueKind::Unsigned:
    case ValueKind::Signed: return "integer";
    case ValueKind::Float: return "floating point";
    case ValueKind::String: return "string";
    case ValueKind::Array: return "sequence";
    case ValueKind::Object: return "map";
  }
  return "value";
}

}  // namespace brindle::utils
