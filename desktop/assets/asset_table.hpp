#pragma once
// The web user interface's build output, compiled into the program: each
// file's bytes compressed with Brotli under its key, "/" followed by the
// file's path in the build output. The window's application scheme answers
// every request of the page from it; nothing is read from disk.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::desktop::assets {

// One file of the table: Brotli bytes that decode to exactly `plain_size`
// bytes.
struct AssetEntry {
  std::string_view key;
  std::string_view compressed;
  std::size_t plain_size = 0;
};

// The answer to one request: the key of the entry that answered, its content
// type and its plain bytes (a fresh copy per request).
struct Asset {
  std::string key;
  std::string_view content_type;
  std::string bytes;
};

class AssetTable {
 public:
  // The entries (in any order) must outlive the table; the generated
  // sources' arrays live as long as the program.
  explicit AssetTable(std::span<const AssetEntry> entries);

  // The answer to a request path of the page: percent-decoded, one leading
  // "/" removed (empty: "index.html"), then the first of p, p + ".html",
  // p + "/index.html" and "index.html" whose entry decompresses. Empty only
  // when not even the start page does.
  std::optional<Asset> resolve(std::string_view request_path) const;

  // The entry under exactly this key, or null.
  const AssetEntry* find(std::string_view key) const;
  // Every entry, ordered by key.
  const std::vector<const AssetEntry*>& entries() const { return by_key_; }

 private:
  std::vector<const AssetEntry*> by_key_;
};

// The entry's plain bytes; none when its bytes are no Brotli stream of
// exactly its plain size.
std::optional<std::string> decompress(const AssetEntry& entry);

// The standard content type of a key's file kind by its extension ("/a.js"
// "text/javascript"); "application/octet-stream" for a kind not listed.
std::string_view content_type_of(std::string_view key);

// A request path with its percent-escapes decoded. A "%" that does not
// begin two hexadecimal digits and bytes that are not UTF-8 each become
// U+FFFD.
std::string decode_request_path(std::string_view path);

}  // namespace brindle::desktop::assets
