/*
 * Resolves a dotted path in a parsed value one step at a time, choosing by the kind of the value
 * reached whether a step is an array index or a member key, and renders the scalar found as text.
 * The lookup hands back a pointer into the caller's tree, null for an absent step, and the text
 * form builds on it, so one string comparison covers both value and presence.
 */
#pragma once
// Reading answers back in tests: a member by a dotted path ("windows.0.label").
#include <cstdlib>
#include <string>
#include <string_view>

#include "utils/formats/value.hpp"

namespace brindle::desktop::devtools::testing {

// An empty path gives the root itself. The pointer lives only as long as root does.
inline const utils::Value* at_path(const utils::Value& root, std::string_view path) {
  const utils::Value* value = &root;
  while (!path.empty() && value != nullptr) {
    auto dot = path.find('.');
    std::string_view step = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    const utils::Value* next = nullptr;
    if (value->kind == utils::ValueKind::Array) {
      // A step that is not a number parses as 0 and so picks the first item.
      std::size_t index = std::strtoul(std::string(step).c_str(), nullptr, 10);
      if (index < value->items.size()) next = &value->items[index];
    } else {
      for (const auto& m : value->members) {
        // The scan does not stop at a match, so of duplicate keys the last one wins.
        if (m.key.text == step) next = &m.value;
      }
    }
    value = next;
  }
  return value;
}

// A scalar as text ("1200", "true", "null", "Brindle"); "<missing>" when absent.
inline std::string text_at(const utils::Value& root, std::string_view path) {
  const auto* v = at_path(root, path);
  if (v == nullptr) return "<missing>";
  switch (v->kind) {
    case utils::ValueKind::Null: return "null";
    case utils::ValueKind::Bool: return v->boolean ? "true" : "false";
    case utils::ValueKind::Unsigned: return std::to_string(v->unsigned_value);
    case utils::ValueKind::Signed: return std::to_string(v->signed_value);
    case utils::ValueKind::String: return v->text;
    default: return "<composite>";
  }
}

}  // namespace brindle::desktop::devtools::testing
