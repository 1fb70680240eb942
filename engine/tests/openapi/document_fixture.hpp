/*
 * Builds the document in process and parses it back, so that tests can check both the exact text
 * and its structure. Each test deriving from the fixture gets a fresh text and the value parsed
 * from it, then descends by key with at() or looks at single objects with the free helpers.
 */
#pragma once
// The served document read back as a generic value, with the small helpers
// the structure checks walk it with.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "api/openapi/api_doc.hpp"
#include "utils/formats/json_reader.hpp"

namespace brindle::api::openapi {

// Returns null when the key is absent, and the first match if a key is repeated. The pointer is
// into `object`, which must outlive it.
inline const utils::Value* member(const utils::Value& object, std::string_view name) {
  for (const auto& m : object.members) {
    if (m.key.text == name) return &m.value;
  }
  return nullptr;
}

// Keeps the document's order, so comparing the result checks order as well as content.
inline std::vector<std::string> keys_of(const utils::Value& object) {
  std::vector<std::string> keys;
  for (const auto& m : object.members) keys.push_back(m.key.text);
  return keys;
}

inline utils::Value read_json(std::string_view text) {
  auto parsed = utils::parse_json(text);
  EXPECT_TRUE(parsed) << parsed.error().to_string();
  return parsed ? std::move(parsed).value() : utils::Value{};
}

struct ServedDocument : ::testing::Test {
  std::string text = ApiDoc::openapi_json();
  // Initialized from `text`, which must therefore stay declared before it.
  utils::Value doc = read_json(text);
  const utils::Value& at(std::initializer_list<std::string_view> path) const {
    const utils::Value* v = &doc;
    for (auto name : path) {
      v = member(*v, name);
      if (!v) {
        ADD_FAILURE() << "no key " << name;
        // Static, so that the reference returned after a failed lookup stays valid.
        static const utils::Value none;
        return none;
      }
    }
    return *v;
  }
};

}  // namespace brindle::api::openapi
