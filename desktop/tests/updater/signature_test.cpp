// The signature checks against the fixtures made with minisign, and
// minisign's own verdict on each.
#include "updater/minisign.hpp"

#include <sodium.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "updater/fixtures.hpp"

namespace brindle::desktop::updater {
namespace {

using testing::base64;
using testing::fixture;
using testing::fixture_text;
using testing::signature_of;
using testing::test_key;

UpdateResult<void> verify(const std::string& package_name, const std::string& signature_base64,
                          const std::string& key_base64, const std::string& version = "1.0.2") {
  auto key = parse_public_key(key_base64);
  if (!key) return error::unexpected(key.error());
  auto signature = parse_signature(signature_base64);
  if (!signature) return error::unexpected(signature.error());
  const std::string package = fixture_text(package_name);
  StreamingDigest digest;
  // In pieces, as the download feeds it.
  for (std::size_t at = 0; at < package.size(); at += 7) digest.update(std::string_view(package).substr(at, 7));
  PackageBytes bytes{.digest = digest.finish(), .read_whole = [package] { return UpdateResult<std::string>(package); }};
  return verify_package(*key, *signature, bytes, version);
}

std::string outcome(const UpdateResult<void>& r) { return r ? "" : r.error().message; }

struct FixtureCase {
  std::string package;
  std::string signature;
  std::string error;  // empty: verifies
  bool minisign_accepts;
};

const std::vector<FixtureCase>& fixture_cases() {
  static const std::vector<FixtureCase> cases = {
      {"app-1.0.2.tar.gz", "app-1.0.2.tar.gz.minisig", "", true},
      {"app-1.0.2.tar.gz", "legacy.minisig", "", true},
      {"app-1.0.2-flipped.tar.gz", "app-1.0.2.tar.gz.minisig", std::string(kSignatureDoesNotVerify), false},
      {"app-1.0.2-flipped.tar.gz", "legacy.minisig", std::string(kSignatureDoesNotVerify), false},
      {"app-1.0.2.tar.gz", "other-key.minisig",
       "the signature's key id D7763A24622D0CCC is not the public key's E90AD7E59AF4EBC1", false},
      {"app-1.0.2.tar.gz", "edited-comment.minisig", std::string(kTrustedCommentDoesNotVerify), false},
      {"app-1.0.2.tar.gz", "unknown-algorithm.minisig", "unsupported signature algorithm 'EX'", false},
      // Signed, but not as this version: minisign accepts them, the updater does not.
      {"app-1.0.2.tar.gz", "default-comment.minisig", "trusted comment does not name version 1.0.2", true},
      {"app-1.0.2.tar.gz", "other-version.minisig", "trusted comment does not name version 1.0.2", true},
  };
  return cases;
}

TEST(SignatureTest, FixturesVerifyOrFailForTheirReason) {
  for (const auto& c : fixture_cases()) {
    EXPECT_EQ(outcome(verify(c.package, signature_of(c.signature), test_key())), c.error)
        << c.package << " with " << c.signature;
  }
}

TEST(SignatureTest, MinisignAgreesOnEveryFixture) {
  if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
  for (const auto& c : fixture_cases()) {
    const std::string command = fmt::format("minisign -V -q -p '{}' -m '{}' -x '{}' >/dev/null 2>&1",
                                            fixture("test.pub").native(), fixture(c.package).native(),
                                            fixture(c.signature).native());
    const int status = std::system(command.c_str());
    EXPECT_EQ(WIFEXITED(status) && WEXITSTATUS(status) == 0, c.minisign_accepts) << command;
  }
}

TEST(SignatureTest, KeyIdIsMinisignsText) {
  auto key = parse_public_key(test_key());
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(fixture_text("test.pub").substr(0, 55), "untrusted comment: minisign public key " + key_id_text(key->key_id));
}

TEST(SignatureTest, TrustedCommentNamesTheVersionAsOneWord) {
  struct Case {
    std::string version;
    std::string error;
  };
  const Case cases[] = {
      {"1.0.2", ""},
      {"1.0.20", "trusted comment does not name version 1.0.20"},
      {"1.0", "trusted comment does not name version 1.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(verify("app-1.0.2.tar.gz", signature_of("app-1.0.2.tar.gz.minisig"), test_key(), c.version)),
              c.error)
        << c.version;
  }
}

TEST(SignatureTest, MalformedKeysAndSignaturesAreRefused) {
  const std::string good_signature = signature_of("app-1.0.2.tar.gz.minisig");
  const std::string signature_file = fixture_text("app-1.0.2.tar.gz.minisig");
  struct Case {
    std::string key;
    std::string signature;
    std::string error;
  };
  const Case cases[] = {
      {"!!!not base64!!!", good_signature, "invalid public key: not Base64"},
      {test_key().substr(0, 150), good_signature, "invalid public key: not Base64"},
      {base64("untrusted comment: x\n"), good_signature, "invalid public key: not a minisign public-key file"},
      {base64("untrusted comment: x\nRWTB6/Sa5dcK6Zmh\n"), good_signature, "invalid public key: bad key line"},
      {test_key(), "%%%", "invalid signature: not Base64"},
      {test_key(), base64(signature_file.substr(0, signature_file.size() / 2)),
       "invalid signature: not a minisign signature file"},
      {test_key(), base64("untrusted comment: x\nAAAA\ntrusted comment: version:1.0.2\nAAAA\n"),
       "invalid signature: bad signature line"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(verify("app-1.0.2.tar.gz", c.signature, c.key)), c.error) << c.error;
  }
}

}  // namespace
}  // namespace brindle::desktop::updater
