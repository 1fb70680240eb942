#pragma once
// minisign public keys and signatures, checked with libsodium.
//
// A key as configured is the Base64 of a public-key file:
//   untrusted comment: …\n
//   Base64("Ed" ‖ key id (8) ‖ Ed25519 public key (32))\n
// A signature is the Base64 of a signature file:
//   untrusted comment: …\n
//   Base64(algorithm (2) ‖ key id (8) ‖ Ed25519 signature (64))\n
//   trusted comment: …\n
//   Base64(Ed25519 signature of (signature ‖ trusted comment))\n
// Algorithm "ED" signs the file's BLAKE2b-512 digest, "Ed" (legacy) the
// whole file; no other is accepted.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "updater/error.hpp"

namespace brindle::desktop::updater {

inline constexpr std::size_t kKeyIdBytes = 8;
inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;
inline constexpr std::size_t kDigestBytes = 64;

using KeyId = std::array<std::uint8_t, kKeyIdBytes>;
using Digest = std::array<std::uint8_t, kDigestBytes>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, kPublicKeyBytes> key{};
};

enum class SignatureAlgorithm { Prehashed, Legacy };

struct PackageSignature {
  SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, kSignatureBytes> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, kSignatureBytes> global_signature{};
};

// minisign's way of writing a key id: the eight bytes as one little-endian
// number in 16 upper-case hexadecimal digits.
std::string key_id_text(const KeyId& id);

UpdateResult<PublicKey> parse_public_key(std::string_view base64_file);
UpdateResult<PackageSignature> parse_signature(std::string_view base64_file);

// BLAKE2b-512 of a byte stream, fed as it arrives.
class StreamingDigest {
 public:
  StreamingDigest();
  void update(std::string_view bytes);
  Digest finish();

 private:
  alignas(64) std::array<unsigned char, 384> state_{};
};

// Gives `piece` the whole package in order, a bounded piece at a time, or
// fails with an error text.
using PieceSink = std::function<void(std::string_view)>;
using PackageReader = std::function<UpdateResult<void>(const PieceSink& piece)>;

// What a package is checked by: its digest always, and the file itself only
// for a legacy signature, read again in pieces (`read_pieces`): neither
// check ever holds the package in memory.
struct PackageBytes {
  Digest digest{};
  PackageReader read_pieces;
};

// In this order: the key ids match, the signature over the package verifies,
// the global signature over the trusted comment verifies, and the trusted
// comment names `version` ("version:<version>" as one of its words).
UpdateResult<void> verify_package(const PublicKey& key, const PackageSignature& signature,
                                  const PackageBytes& package, std::string_view version);

// The texts of the failures.
std::string signature_key_mismatch(const KeyId& signature_key, const KeyId& public_key);
inline constexpr std::string_view kSignatureDoesNotVerify = "the package's signature does not verify";
inline constexpr std::string_view kTrustedCommentDoesNotVerify = "the trusted comment's signature does not verify";
std::string comment_names_no_version(std::string_view version);

}  // namespace brindle::desktop::updater
