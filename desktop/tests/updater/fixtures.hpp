#pragma once
// The committed fixtures of the updater (made by fixtures/updater/make-fixtures).
#include <sodium.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace brindle::desktop::updater::testing {

inline std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(BRINDLE_UPDATER_FIXTURES) / name;
}

inline std::string fixture_text(const std::string& name) { return brindle::testing::read_file(fixture(name)); }

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// The test key as the build configures it: the Base64 of test.pub.
inline std::string test_key() { return fixture_text("test.pub.base64"); }
// A signature file as the update document carries it.
inline std::string signature_of(const std::string& name) { return base64(fixture_text(name)); }

}  // namespace brindle::desktop::updater::testing
