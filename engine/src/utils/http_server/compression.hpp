#pragma once
// Response compression as middleware: gzip or Brotli, chosen from the
// request's Accept-Encoding, for in-memory bodies of 32 bytes and more whose
// content type is worth it (not gRPC, not images other than SVG, not event
// streams). Bodies that already have an encoding, partial content and
// streamed files pass unchanged.
#include <optional>
#include <string>
#include <string_view>

#include "utils/http_server/router.hpp"

namespace brindle::utils::http_server {

// "gzip", "br".
std::string_view coding_name(ContentCoding coding);

// The coding to use for an Accept-Encoding value, Brotli preferred at equal
// weight; none when neither is acceptable.
std::optional<ContentCoding> choose_coding(std::string_view accept_encoding);
// Whether the client accepts that coding at all (for precompressed files).
bool accepts_coding(std::string_view accept_encoding, ContentCoding coding);

std::string gzip_compress(std::string_view data);
std::string brotli_compress(std::string_view data);

// Whether the rule above lets a body of this type and size be compressed.
bool compressible(std::string_view content_type, std::size_t size);

Middleware compression_layer();

}  // namespace brindle::utils::http_server
