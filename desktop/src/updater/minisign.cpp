/*
 * Decodes minisign keys and signatures and decides whether a package is genuine and of the
 * expected version. Both parsers undo two layers of Base64, first the whole file and then the
 * lines inside it, and check sizes before copying fields out. verify_package brings the results
 * together: a prehashed signature is checked against the digest that StreamingDigest built during
 * the download, a legacy one by feeding the file through LegacyCheck. The trusted comment is
 * searched for the version only after its own signature has verified.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace brindle::desktop::updater {
namespace {

// The header holds the hash state as plain bytes and does not include sodium.h, so the fit of that
// buffer is checked here. A larger state would make the casts in StreamingDigest write past it.
static_assert(sizeof(crypto_generichash_blake2b_state) <= sizeof(std::array<unsigned char, 384>));
static_assert(crypto_sign_PUBLICKEYBYTES == kPublicKeyBytes && crypto_sign_BYTES == kSignatureBytes);

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// 2 + 8 + 32 = 42 decoded bytes for a key line, and 2 + 8 + 64 = 74 for a signature line. The
// parsers demand these sizes exactly.
constexpr std::size_t kKeyLineBytes = 2 + kKeyIdBytes + kPublicKeyBytes;
constexpr std::size_t kSignatureLineBytes = 2 + kKeyIdBytes + kSignatureBytes;

bool sodium_ready() {
  // sodium_init gives 1 when the library was already initialised, which counts as success. The
  // static keeps the first result for later calls.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Standard Base64 with padding; line breaks around it are ignored.
std::optional<std::string> base64_decode(std::string_view text) {
  // Four characters make at most three bytes, and the extra 3 leave room for a text that is not a
  // multiple of four. A 56-character key line gets 45 bytes, of which resize keeps 42.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium reports where it stopped instead of failing on trailing text,
  // so the comparison with the end of the text is what refuses such input.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\r\n",
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The file's lines without their line ends; a final line end is optional.
std::vector<std::string_view> lines_of(std::string_view file) {
  // The views point into the caller's buffer, which must outlive them. An empty file gives no
  // lines, while a blank line between others counts as one, so it upsets the parsers' exact line
  // counts.
  std::vector<std::string_view> lines;
  while (!file.empty()) {
    const std::size_t end = file.find('\n');
    std::string_view line = file.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Needed before the next step: npos + 1 wraps to 0, which would remove nothing and repeat the
    // last line forever.
    if (end == std::string_view::npos) break;
    file.remove_prefix(end + 1);
  }
  return lines;
}

// Reads N bytes without looking at the length of `from`; callers must have checked it.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view from) {
  std::memcpy(out.data(), from.data(), N);
}

// An algorithm name as it can be shown: printable ASCII as it is, other
// bytes in hexadecimal.
std::string printable(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c)) : fmt::format("\\x{:02x}", c);
  return out;
}

bool verify_detached(const std::array<std::uint8_t, kSignatureBytes>& signature, std::string_view message,
                     const PublicKey& key) {
  return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.key.data()) == 0;
}

// A legacy (pure Ed25519) signature checked over the file as it is read in
// pieces, as crypto_sign_verify_detached checks it over the whole file:
// SHA-512(R ‖ A ‖ file) is the only part that reads the file, so it is
// taken in pieces, then [S]B = R + [h]A is checked with the group
// operations. S must be below the group order, R and A valid points.
class LegacyCheck {
 public:
  LegacyCheck(const std::array<std::uint8_t, kSignatureBytes>& signature, const PublicKey& key)
      : signature_(signature), key_(key) {
    crypto_hash_sha512_init(&state_);
    crypto_hash_sha512_update(&state_, signature_.data(), 32);
    crypto_hash_sha512_update(&state_, key_.key.data(), key_.key.size());
  }

  void update(std::string_view piece) {
    crypto_hash_sha512_update(&state_, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
  }

  // Finishes the running hash, so it can be called only once, after the last piece.
  bool verifies() {
    const unsigned char* r = signature_.data();
    const unsigned char* s = signature_.data() + 32;
    // S below the order: reduced, it is itself.
    unsigned char wide[64] = {};
    // The reduction takes 64 bytes, so S fills the low half and zeros the rest. Without this
    // check, S plus the group order would give the same [S]B and pass as a second signature for
    // the same file.
    std::memcpy(wide, s, 32);
    unsigned char reduced_s[32];
    crypto_core_ed25519_scalar_reduce(reduced_s, wide);
    if (sodium_memcmp(reduced_s, s, 32) != 0) return false;
    if (crypto_core_ed25519_is_valid_point(r) == 0) return false;
    unsigned char hash[crypto_hash_sha512_BYTES];
    crypto_hash_sha512_final(&state_, hash);
    unsigned char h[32];
    crypto_core_ed25519_scalar_reduce(h, hash);
    unsigned char sb[32];
    unsigned char ha[32];
    unsigned char expected_r[32];
    // Each fails for an invalid key, a zero scalar or the neutral point.
    if (crypto_scalarmult_ed25519_base_noclamp(sb, s) != 0) return false;
    if (crypto_scalarmult_ed25519_noclamp(ha, h, key_.key.data()) != 0) return false;
    // The equation rearranged: R must equal [S]B - [h]A, so the computed point can be compared
    // with R byte for byte.
    if (crypto_core_ed25519_sub(expected_r, sb, ha) != 0) return false;
    return sodium_memcmp(expected_r, r, 32) == 0;
  }

 private:
  const std::array<std::uint8_t, kSignatureBytes>& signature_;
  const PublicKey& key_;
  crypto_hash_sha512_state state_{};
};

// Compares whole words, so "version:1.2.30" does not satisfy a search for 1.2.3. Two blanks in a
// row give an empty word, which matches nothing; at the last word `end` is the comment's size, and
// the step past it ends the loop.
bool names_version(std::string_view comment, std::string_view version) {
  const std::string wanted = fmt::format("version:{}", version);
  std::size_t start = 0;
  while (start <= comment.size()) {
    std::size_t end = comment.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = comment.size();
    if (comment.substr(start, end - start) == wanted) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  std::uint64_t n = 0;
  // The first byte is the lowest: an id of 01 02 followed by six zero bytes gives 0x0201, shown as
  // 0000000000000201.
  for (std::size_t i = 0; i < id.size(); ++i) n |= std::uint64_t{id[i]} << (8 * i);
  return fmt::format("{:016X}", n);
}

std::string signature_key_mismatch(const KeyId& signature_key, const KeyId& public_key) {
  return fmt::format("the signature's key id {} is not the public key's {}", key_id_text(signature_key),
                     key_id_text(public_key));
}

std::string comment_names_no_version(std::string_view version) {
  return fmt::format("trusted comment does not name version {}", version);
}

UpdateResult<PublicKey> parse_public_key(std::string_view base64_file) {
  constexpr std::string_view kInvalid = "invalid public key: ";
  auto file = base64_decode(base64_file);
  if (!file) return update_failure(fmt::format("{}not Base64", kInvalid));
  const auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return update_failure(fmt::format("{}not a minisign public-key file", kInvalid));
  }
  auto line = base64_decode(lines[1]);
  if (!line || line->size() != kKeyLineBytes) return update_failure(fmt::format("{}bad key line", kInvalid));
  if (line->substr(0, 2) != "Ed") {
    return update_failure(fmt::format("{}unsupported algorithm '{}'", kInvalid, printable(line->substr(0, 2))));
  }
  PublicKey key;
  copy_bytes(key.key_id, std::string_view(*line).substr(2, kKeyIdBytes));
  copy_bytes(key.key, std::string_view(*line).substr(2 + kKeyIdBytes));
  return key;
}

UpdateResult<PackageSignature> parse_signature(std::string_view base64_file) {
  constexpr std::string_view kInvalid = "invalid signature: ";
  auto file = base64_decode(base64_file);
  if (!file) return update_failure(fmt::format("{}not Base64", kInvalid));
  const auto lines = lines_of(*file);
  // Only the prefix of the untrusted line is looked at, as no signature covers its text.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return update_failure(fmt::format("{}not a minisign signature file", kInvalid));
  }
  auto line = base64_decode(lines[1]);
  if (!line || line->size() != kSignatureLineBytes) {
    return update_failure(fmt::format("{}bad signature line", kInvalid));
  }
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != kSignatureBytes) {
    return update_failure(fmt::format("{}bad trusted comment signature", kInvalid));
  }
  PackageSignature signature;
  const std::string_view algorithm = std::string_view(*line).substr(0, 2);
  // The two names differ only in the case of the second letter, so the comparison must stay
  // case-sensitive.
  if (algorithm == "ED") {
    signature.algorithm = SignatureAlgorithm::Prehashed;
  } else if (algorithm == "Ed") {
    signature.algorithm = SignatureAlgorithm::Legacy;
  } else {
    return update_failure(fmt::format("unsupported signature algorithm '{}'", printable(algorithm)));
  }
  copy_bytes(signature.key_id, std::string_view(*line).substr(2, kKeyIdBytes));
  copy_bytes(signature.signature, std::string_view(*line).substr(2 + kKeyIdBytes));
  // Copied, since the line is a view into the decoded file, which goes away on return.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_bytes(signature.global_signature, *global);
  return signature;
}

StreamingDigest::StreamingDigest() {
  sodium_ready();
  // The null key of length 0 selects the unkeyed hash.
  crypto_generichash_blake2b_init(reinterpret_cast<crypto_generichash_blake2b_state*>(state_.data()), nullptr, 0,
                                  kDigestBytes);
}

void StreamingDigest::update(std::string_view bytes) {
  crypto_generichash_blake2b_update(reinterpret_cast<crypto_generichash_blake2b_state*>(state_.data()),
                                    reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Closes the state: call it once, after the last update.
Digest StreamingDigest::finish() {
  Digest digest{};
  crypto_generichash_blake2b_final(reinterpret_cast<crypto_generichash_blake2b_state*>(state_.data()),
                                   digest.data(), digest.size());
  return digest;
}

UpdateResult<void> verify_package(const PublicKey& key, const PackageSignature& signature,
                                  const PackageBytes& package, std::string_view version) {
  if (!sodium_ready()) return update_failure("libsodium could not be initialised");
  // The key id is itself unsigned, so a match proves nothing; a mismatch just gives a clearer
  // failure than a signature that does not verify.
  if (signature.key_id != key.key_id) return update_failure(signature_key_mismatch(signature.key_id, key.key_id));
  bool verified = false;
  if (signature.algorithm == SignatureAlgorithm::Prehashed) {
    // The signed message is the 64 raw digest bytes, not their hexadecimal text.
    const std::string_view digest(reinterpret_cast<const char*>(package.digest.data()), package.digest.size());
    verified = verify_detached(signature.signature, digest, key);
  } else {
    LegacyCheck check(signature.signature, key);
    auto read = package.read_pieces([&check](std::string_view piece) { check.update(piece); });
    // A failed read is reported as such, before a hash over part of the file could be judged a bad
    // signature.
    if (!read) return error::unexpected(std::move(read).error());
    verified = check.verifies();
  }
  if (!verified) return update_failure(std::string(kSignatureDoesNotVerify));
  // Signed are the 64 signature bytes followed by the comment without its "trusted comment: "
  // prefix. This ties the comment to this one package signature, so it cannot be moved to another.
  std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  signed_comment += signature.trusted_comment;
  if (!verify_detached(signature.global_signature, signed_comment, key)) {
    return update_failure(std::string(kTrustedCommentDoesNotVerify));
  }
  // Refuses a correctly signed package of some other version than the one asked for.
  if (!names_version(signature.trusted_comment, version)) return update_failure(comment_names_no_version(version));
  return {};
}

}  // namespace brindle::desktop::updater
