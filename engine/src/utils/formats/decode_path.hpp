#pragma once
// Reading file-system paths, which records store as JSON text.
#include <filesystem>

#include "utils/formats/decode.hpp"

namespace brindle::utils {

template <>
struct Decode<std::filesystem::path> {
  static DecodeResult read(const Value& v, std::filesystem::path& out, Decoder& d) {
    std::string text;
    auto r = decode(v, text, d);
    if (!r) return r;
    out = std::filesystem::path(std::move(text));
    return {};
  }
};

}  // namespace brindle::utils
