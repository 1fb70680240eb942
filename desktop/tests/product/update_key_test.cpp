// The product's update settings (the library brindle-desktop links): the
// test key, whose private half is committed, opens nothing, and the tests'
// update server cannot be named to it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "updater/build_settings.hpp"
#include "updater/fixtures.hpp"
#include "updater/minisign.hpp"

namespace brindle::desktop::updater {
namespace {

using testing::fixture_text;
using testing::signature_of;
using testing::test_key;

// Refused either way: the product has no key at all, or its key is not the
// one the package was signed with.
bool product_accepts(const std::string& package_name, const std::string& signature_name) {
  auto key = parse_public_key(build_update_settings().public_key);
  if (!key) return false;
  auto signature = parse_signature(signature_of(signature_name));
  if (!signature) return false;
  const std::string package = fixture_text(package_name);
  StreamingDigest digest;
  digest.update(package);
  PackageBytes bytes{.digest = digest.finish(), .read_pieces = [package](const PieceSink& piece) {
                       piece(package);
                       return UpdateResult<void>();
                     }};
  return verify_package(*key, *signature, bytes, "1.0.2").has_value();
}

TEST(ProductUpdateKey, ProductRefusesAPackageSignedWithTheTestKey) {
  EXPECT_NE(build_update_settings().public_key, test_key());
  EXPECT_FALSE(product_accepts("app-1.0.2.tar.gz", "app-1.0.2.tar.gz.minisig"));
}

TEST(ProductUpdateKey, TheTestsUpdateHostNamesNoEndpointOfTheProduct) {
  ASSERT_EQ(::setenv("BRINDLE_TEST_UPDATE_HOST", "http://127.0.0.1:9", 1), 0);
  const auto settings = build_update_settings();
  EXPECT_FALSE(settings.allow_loopback_http);
  if (settings.endpoint) EXPECT_TRUE(settings.endpoint->starts_with("https://")) << *settings.endpoint;
}

}  // namespace
}  // namespace brindle::desktop::updater
