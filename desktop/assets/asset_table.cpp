#include "assets/asset_table.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdlib>

#include <brotli/decode.h>

#include "error/utf8.hpp"

namespace brindle::desktop::assets {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kStartPage = "index.html";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct ContentType {
  std::string_view extension;
  std::string_view type;
};

// Scripts must carry a script type, or the web view refuses to run them as
// modules.
constexpr std::array kContentTypes = {
    ContentType{".html", "text/html"},
    ContentType{".htm", "text/html"},
    ContentType{".js", "text/javascript"},
    ContentType{".mjs", "text/javascript"},
    ContentType{".css", "text/css"},
    ContentType{".json", "application/json"},
    ContentType{".map", "application/json"},
    ContentType{".webmanifest", "application/manifest+json"},
    ContentType{".png", "image/png"},
    ContentType{".ico", "image/vnd.microsoft.icon"},
    ContentType{".svg", "image/svg+xml"},
    ContentType{".jpg", "image/jpeg"},
    ContentType{".jpeg", "image/jpeg"},
    ContentType{".gif", "image/gif"},
    ContentType{".webp", "image/webp"},
    ContentType{".woff", "font/woff"},
    ContentType{".woff2", "font/woff2"},
    ContentType{".wasm", "application/wasm"},
    ContentType{".txt", "text/plain"},
};

// The decoder's working memory (its ring buffer is about as large as the
// file), kept by each thread from one request to the next: every fresh page
// costs a fault, and on a busy machine the faults took several times longer
// than the decoding itself. Not a cache: each request still decodes its
// asset whole into its own copy.
class DecoderMemory {
 public:
  static void* allocate(void* opaque, std::size_t size) { return static_cast<DecoderMemory*>(opaque)->take(size); }
  static void release(void* opaque, void* address) { static_cast<DecoderMemory*>(opaque)->give_back(address); }

  // Before each decoding: grows the block to what the last one asked for
  // in all (nothing freed is handed out again), up to a bound past which the
  // decoder's allocations go to malloc.
  void begin() {
    const std::size_t wanted = std::min(asked_, kMaxKept);
    if (wanted > block_.size() * sizeof(Unit)) block_.resize((wanted + sizeof(Unit) - 1) / sizeof(Unit));
    used_ = 0;
    asked_ = 0;
  }

 private:
  using Unit = std::max_align_t;
  static constexpr std::size_t kMaxKept = 8 << 20;

  void* take(std::size_t size) {
    size = (size + sizeof(Unit) - 1) / sizeof(Unit) * sizeof(Unit);
    asked_ += size;
    if (used_ + size > block_.size() * sizeof(Unit)) return std::malloc(size);
    void* address = reinterpret_cast<char*>(block_.data()) + used_;
    used_ += size;
    return address;
  }

  void give_back(void* address) {
    auto* at = static_cast<char*>(address);
    auto* start = reinterpret_cast<char*>(block_.data());
    if (at >= start && at < start + block_.size() * sizeof(Unit)) return;
    std::free(address);
  }

  std::vector<Unit> block_;
  std::size_t used_ = 0;
  std::size_t asked_ = 0;
};

}  // namespace

AssetTable::AssetTable(std::span<const AssetEntry> entries) {
  by_key_.reserve(entries.size());
  for (const auto& entry : entries) by_key_.push_back(&entry);
  std::sort(by_key_.begin(), by_key_.end(), [](const AssetEntry* a, const AssetEntry* b) { return a->key < b->key; });
}

const AssetEntry* AssetTable::find(std::string_view key) const {
  auto it = std::lower_bound(by_key_.begin(), by_key_.end(), key,
                             [](const AssetEntry* entry, std::string_view k) { return entry->key < k; });
  return it != by_key_.end() && (*it)->key == key ? *it : nullptr;
}

std::optional<Asset> AssetTable::resolve(std::string_view request_path) const {
  std::string path = decode_request_path(request_path);
  if (path.empty()) {
    path = kStartPage;
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  const std::string candidates[] = {path, path + ".html", path + "/index.html", std::string(kStartPage)};
  for (const auto& candidate : candidates) {
    const AssetEntry* entry = find("/" + candidate);
    if (entry == nullptr) continue;
    auto bytes = decompress(*entry);
    if (!bytes) continue;
    return Asset{std::string(entry->key), content_type_of(entry->key), std::move(*bytes)};
  }
  return std::nullopt;
}

std::optional<std::string> decompress(const AssetEntry& entry) {
  thread_local DecoderMemory memory;
  memory.begin();
  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(DecoderMemory::allocate, DecoderMemory::release, &memory);
  if (decoder == nullptr) return std::nullopt;
  std::string plain(entry.plain_size, '\0');
  std::size_t available_in = entry.compressed.size();
  const auto* next_in = reinterpret_cast<const uint8_t*>(entry.compressed.data());
  std::size_t available_out = plain.size();
  auto* next_out = reinterpret_cast<uint8_t*>(plain.data());
  // Into a buffer of the recorded size: a stream that is cut short, damaged
  // or longer than recorded fails here.
  auto result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, &next_out, nullptr);
  BrotliDecoderDestroyInstance(decoder);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_out != 0) return std::nullopt;
  return plain;
}

std::string_view content_type_of(std::string_view key) {
  auto slash = key.rfind('/');
  auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string extension(name.substr(dot));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& known : kContentTypes) {
      if (known.extension == extension) return known.type;
    }
  }
  return "application/octet-stream";
}

std::string decode_request_path(std::string_view path) {
  // Escapes become bytes first, so that an escaped multi-byte sequence is
  // judged as one; a bad escape's U+FFFD is itself valid UTF-8 and survives.
  std::string bytes;
  bytes.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      bytes.push_back(path[i]);
      continue;
    }
    int high = i + 1 < path.size() ? hex_value(path[i + 1]) : -1;
    int low = i + 2 < path.size() ? hex_value(path[i + 2]) : -1;
    if (high < 0 || low < 0) {
      bytes.append(kReplacement);
      continue;
    }
    bytes.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return utf8_lossy(bytes);
}

}  // namespace brindle::desktop::assets
