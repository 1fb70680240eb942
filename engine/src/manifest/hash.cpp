// The service's two fingerprints and its shutdown timeout. The runtime hash
// is compared with the one stored in instance markers of running services,
// so its byte layout must never change: pieces are joined without
// separators, maps in byte order of their keys.
#include <algorithm>
#include <array>
#include <vector>

#include <sodium/core.h>
#include <sodium/crypto_hash_sha256.h>

#include "manifest/service.hpp"
#include "utils/text/duration.hpp"

namespace brindle::manifest {
namespace {

constexpr std::chrono::nanoseconds kDefaultShutdownTimeout = std::chrono::seconds(5);

// libsodium's, not OpenSSL's: the first EVP digest loads OpenSSL's provider
// tables, about 2 MB resident for the daemon's whole life, to hash a few
// hundred bytes per declaration. The digests are the same.
class Sha256 {
 public:
  Sha256() {
    // The library's own set-up (CPU features, its random source); the hash
    // itself needs none of it, so a failure there changes no digest.
    [[maybe_unused]] static const int ready = sodium_init();
    crypto_hash_sha256_init(&state_);
  }
  void update(std::string_view bytes) {
    crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
  std::array<unsigned char, 32> finish() {
    std::array<unsigned char, 32> digest{};
    crypto_hash_sha256_final(&state_, digest.data());
    return digest;
  }

 private:
  crypto_hash_sha256_state state_;
};

std::string hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(count * 2, '0');
  for (std::size_t i = 0; i < count; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

// Keys and values in byte order of the keys, without copying the texts.
void update_sorted(Sha256& sha, const StringMap& map) {
  std::vector<const StringMap::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* entry : entries) {
    sha.update(entry->first);
    sha.update(entry->second);
  }
}

}  // namespace

std::string Service::calculate_source_hash() const {
  Sha256 sha;
  sha.update(source);
  auto digest = sha.finish();
  return hex(digest.data(), 8);
}

std::string Service::calculate_runtime_hash() const {
  Sha256 sha;
  sha.update(source);
  if (const auto* b = config.binary()) {
    sha.update("binary");
    if (b->port) sha.update(std::to_string(*b->port));
    if (b->binary) sha.update(*b->binary);
    update_sorted(sha, b->env);
    for (const auto& arg : b->args) sha.update(arg);
  } else {
    const auto& s = *config.static_site();
    sha.update("static");
    sha.update(std::to_string(s.port));
    sha.update(s.root_path);
    sha.update(s.index_file);
    sha.update(s.spa_mode ? "spa_mode:true" : "spa_mode:false");
    update_sorted(sha, s.runtime_config);
  }
  auto digest = sha.finish();
  return hex(digest.data(), digest.size());
}

std::chrono::nanoseconds Service::shutdown_timeout_duration() const {
  auto parsed = utils::parse_duration(shutdown_timeout);
  return parsed ? *parsed : kDefaultShutdownTimeout;
}

}  // namespace brindle::manifest
