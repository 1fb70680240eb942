// The signature checks against the fixtures made with minisign, and
// minisign's own verdict on each.
#include "updater/minisign.hpp"

#include <sodium.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "updater/download.hpp"
#include "updater/fixtures.hpp"

namespace brindle::desktop::updater {
namespace {

using testing::base64;
using testing::fixture;
using testing::fixture_text;
using testing::signature_of;
using testing::test_key;

// Runs the updater's whole check in order: key, signature, digest, then verify_package. Errors
// from each stage come back through the same result, so a table can expect any of them by message.
// The key is parsed first, so a bad key hides a bad signature.
UpdateResult<void> verify(const std::string& package_name, const std::string& signature_base64,
                          const std::string& key_base64, const std::string& version = "1.0.2") {
  auto key = parse_public_key(key_base64);
  if (!key) return error::unexpected(key.error());
  auto signature = parse_signature(signature_base64);
  if (!signature) return error::unexpected(signature.error());
  const std::string package = fixture_text(package_name);
  // Pieces of 7 here and 5 below fall on different boundaries, so a verdict that depended on how
  // the bytes are split would show. substr shortens the last piece to what is left.
  StreamingDigest digest;
  // In pieces, as the download feeds it.
  for (std::size_t at = 0; at < package.size(); at += 7) digest.update(std::string_view(package).substr(at, 7));
  // The legacy check reads it again, in other pieces.
  PackageBytes bytes{.digest = digest.finish(), .read_pieces = [package](const PieceSink& piece) {
                       for (std::size_t at = 0; at < package.size(); at += 5) piece(std::string_view(package).substr(at, 5));
                       // Success here means the reader delivered the whole package; a read error
                       // would be returned in its place.
                       return UpdateResult<void>();
                     }};
  return verify_package(*key, *signature, bytes, version);
}

// An empty string stands for success, so one comparison covers both the verdict and the reason.
std::string outcome(const UpdateResult<void>& r) { return r ? "" : r.error().message; }

struct FixtureCase {
  std::string package;
  std::string signature;
  std::string error;  // empty: verifies
  // Kept apart from the error because the updater is stricter: a valid signature whose trusted
  // comment does not name the version passes minisign and is refused here.
  bool minisign_accepts;
};

const std::vector<FixtureCase>& fixture_cases() {
  // Built once and shared by the updater's test and minisign's, so both judge the same list.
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
  // The shell's lookup returns non-zero when the tool is absent, and the test is then skipped, not
  // failed.
  if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
  for (const auto& c : fixture_cases()) {
    const std::string command = fmt::format("minisign -V -q -p '{}' -m '{}' -x '{}' >/dev/null 2>&1",
                                            fixture("test.pub").native(), fixture(c.package).native(),
                                            fixture(c.signature).native());
    const int status = std::system(command.c_str());
    // system() returns a wait status, not an exit code. A minisign killed by a signal has no exit
    // code and counts as not accepting.
    EXPECT_EQ(WIFEXITED(status) && WEXITSTATUS(status) == 0, c.minisign_accepts) << command;
  }
}

TEST(SignatureTest, KeyIdIsMinisignsText) {
  auto key = parse_public_key(test_key());
  ASSERT_TRUE(key) << key.error().message;
  // The prefix is 39 characters and the key id 16 hex digits, so 55 characters cover exactly that
  // text and stop before the line break.
  EXPECT_EQ(fixture_text("test.pub").substr(0, 55), "untrusted comment: minisign public key " + key_id_text(key->key_id));
}

TEST(SignatureTest, TrustedCommentNamesTheVersionAsOneWord) {
  struct Case {
    std::string version;
    std::string error;
  };
  // The signature is the same in all three cases; only the version asked for changes. "1.0" is
  // contained in "1.0.2", so a plain substring search would wrongly accept it, while "1.0.20"
  // guards against matching only the beginning.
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
  // Each case spoils either the key or the signature and keeps the other good, so the message can
  // only come from the spoiled one. The key cut to 150 characters has 37 groups of four and two
  // characters over, which is not complete Base64. The key line with 16 characters is valid Base64
  // but holds only 12 bytes, fewer than the 42 of a minisign key.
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

// The legacy check, which reads the file in pieces, against libsodium's own
// over the whole file: the same verdict for a good signature and for each
// way of spoiling one.
TEST(SignatureTest, LegacyCheckAgreesWithLibsodium) {
  // sodium_init returns 1 when the library was already initialised, so only a negative value is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
  crypto_sign_keypair(public_key.data(), secret_key.data());
  PublicKey key;
  std::memcpy(key.key.data(), public_key.data(), public_key.size());
  // 100,026 bytes, which the reader below delivers as 25 pieces of at most 4096, so the check has
  // to carry its hash state across pieces.
  const std::string package = "a package of some length, " + std::string(100000, 'x');
  auto signed_by = [&](const std::string& bytes) {
    std::array<std::uint8_t, kSignatureBytes> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                         secret_key.data());
    return sig;
  };
  // The group order L, little-endian: S + L is S again, but not canonical.
  constexpr std::array<unsigned, 32> kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                               0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                               0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  using Signature = std::array<std::uint8_t, kSignatureBytes>;
  struct Case {
    std::string what;
    // Changes the signature after it was made over the right bytes; the file field is what the
    // verifier then reads, so either side can be made wrong alone.
    std::function<void(Signature&)> spoil;
    std::string file;
  };
  // An Ed25519 signature is R in bytes 0 to 31 and S in bytes 32 to 63, so s[3] changes R and
  // s[40] changes S. The neutral point is encoded as a 1 followed by 31 zero bytes.
  const Case cases[] = {
      {"good", [](Signature&) {}, package},
      {"another file", [](Signature&) {}, package + "y"},
      {"R flipped", [](Signature& s) { s[3] ^= 1; }, package},
      {"S flipped", [](Signature& s) { s[40] ^= 1; }, package},
      {"S plus the order",
       [&](Signature& s) {
         // Adds L to S byte by byte from the lowest: 0x20 + 0xed is 0x10d, which stores 0x0d and
         // carries 1. S is below L, and twice L is below 2^254, so nothing is carried out of the
         // last byte. The sum satisfies the same curve equation, so only a check that S is below L
         // can refuse it.
         unsigned carry = 0;
         for (std::size_t i = 0; i < 32; ++i) {
           carry += s[32 + i] + kOrder[i];
           s[32 + i] = static_cast<std::uint8_t>(carry);
           carry >>= 8;
         }
       },
       package},
      {"S zero", [](Signature& s) { std::fill(s.begin() + 32, s.end(), 0); }, package},
      {"R the neutral point", [](Signature& s) { std::fill(s.begin(), s.begin() + 32, 0); s[0] = 1; }, package},
      {"empty file", [](Signature&) {}, ""},
  };
  for (const auto& c : cases) {
    PackageSignature signature;
    signature.algorithm = SignatureAlgorithm::Legacy;
    // The empty-file case is signed over no bytes and must verify, though the reader then calls
    // the sink not even once. "another file" is still signed over the original package, so its
    // extra byte is what breaks it.
    signature.signature = signed_by(c.what == "empty file" ? "" : package);
    c.spoil(signature.signature);
    signature.trusted_comment = "version:1.0.2";
    // The global signature covers the signature bytes followed by the trusted comment. It is made
    // after the spoiling, so the comment check holds in each case and the package signature alone
    // decides the outcome.
    std::string comment(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
    comment += signature.trusted_comment;
    signature.global_signature = signed_by(comment);
    const bool sodium_accepts =
        crypto_sign_verify_detached(signature.signature.data(), reinterpret_cast<const unsigned char*>(c.file.data()),
                                    c.file.size(), public_key.data()) == 0;
    // The digest stays empty because a legacy signature is made over the file's bytes, not over
    // their hash.
    PackageBytes bytes{.digest = {}, .read_pieces = [&](const PieceSink& piece) {
                         for (std::size_t at = 0; at < c.file.size(); at += 4096) piece(std::string_view(c.file).substr(at, 4096));
                         return UpdateResult<void>();
                       }};
    EXPECT_EQ(outcome(verify_package(key, signature, bytes, "1.0.2")),
              sodium_accepts ? "" : std::string(kSignatureDoesNotVerify))
        << c.what;
    // Agreement alone would also hold if both sides accepted everything, so the expected verdict
    // is pinned as well.
    EXPECT_EQ(sodium_accepts, c.what == "good" || c.what == "empty file") << c.what;
  }
}

// The legacy check read the staged package whole into memory (167 to
// 1,451 MiB resident) before refusing it. Here the address space leaves
// room for far less than the package.
TEST(SignatureTest, LegacySignatureIsCheckedInBoundedMemory) {
  brindle::testing::TempDir dir;
  auto staged = StagedPackage::create(UpdateRoot{dir.path()});
  ASSERT_TRUE(staged);
  // 256 MiB, widened to off_t before the shift. ftruncate extends the empty file with a hole that
  // reads as zeros, so the size costs hardly any disk space.
  constexpr off_t kPackage = off_t{256} << 20;
  ASSERT_EQ(::ftruncate(staged->fd(), kPackage), 0);
  auto key = parse_public_key(test_key());
  // A genuine signature, but for another package: it gets past parsing and the key id, so the
  // verifier has to read the whole file to refuse it.
  auto signature = parse_signature(signature_of("legacy.minisig"));
  ASSERT_TRUE(key && signature);
  PackageBytes bytes{.digest = {}, .read_pieces = [&](const PieceSink& piece) { return read_staged(*staged, piece); }};

  std::ifstream status("/proc/self/statm");
  std::uint64_t pages = 0;
  // The first field of statm is the process's total virtual size in pages, the same quantity that
  // RLIMIT_AS limits.
  status >> pages;
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &before), 0);
  // Allows 128 MiB beyond what is mapped already, half the package, so loading it whole cannot
  // succeed. The hard limit is kept as it was, because an unprivileged process could not raise it
  // again afterwards.
  const rlimit bounded{pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + (std::uint64_t{128} << 20),
                       before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &bounded), 0);
  // The verdict is only stored while the limit is in force and compared after it is lifted, so the
  // test framework and later tests do not run short of memory.
  std::string outcome_text;
  try {
    outcome_text = outcome(verify_package(*key, *signature, bytes, "1.0.2"));
  } catch (const std::bad_alloc&) {
    // Turns exhaustion into an ordinary mismatch and lets control reach the line that restores the
    // limit.
    outcome_text = "out of memory";
  }
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &before), 0);
  EXPECT_EQ(outcome_text, kSignatureDoesNotVerify);
}

}  // namespace
}  // namespace brindle::desktop::updater
