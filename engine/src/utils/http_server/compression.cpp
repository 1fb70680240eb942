/*
 * Encodes response bodies once the rest of the chain has answered. compress_response keeps the
 * client's Accept-Encoding, awaits the next handler, then lets compressible and choose_coding
 * decide whether and how to encode. Weights are integer thousandths, so codings compare without
 * floating point. A form already made by a shared body's owner is used as it is; otherwise the
 * bytes are compressed here in one call and replace the body.
 */
#include "utils/http_server/compression.hpp"

#include <zlib.h>

#include <brotli/encode.h>

#include <charconv>
#include <cstdint>
#include <stdexcept>

namespace brindle::utils::http_server {
namespace {

constexpr std::size_t kMinCompressSize = 32;
constexpr int kGzipLevel = 6;
// Quality 11 costs tens of milliseconds per 100 KB; 5 is close in size and
// cheap enough to run per request.
constexpr int kBrotliQuality = 5;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The weight (0 to 1000) of each coding in an Accept-Encoding value; -1 when
// not named. "*" stands for every coding not named.
struct Weights {
  int gzip = -1;
  int br = -1;
  int any = -1;

  // An explicit 0 is a refusal that "*" must not override, which is why unnamed is -1: "gzip;q=0,
  // *;q=0.5" gives gzip 0 and Brotli 500. With neither the name nor "*" present the result is 0.
  int of(ContentCoding c) const {
    const int named = c == ContentCoding::Gzip ? gzip : br;
    return named >= 0 ? named : std::max(any, 0);
  }
};

// "0", "0.5", "1", "1.000" as thousandths; anything else counts as 0.
int parse_qvalue(std::string_view q) {
  if (q.empty() || (q[0] != '0' && q[0] != '1')) return 0;
  int millis = (q[0] - '0') * 1000;
  if (q.size() > 1) {
    // Five characters leave room for three decimals, so scale runs 100, 10, 1: "0.25" gives 0 +
    // 200 + 50 = 250.
    if (q[1] != '.' || q.size() > 5) return 0;
    int scale = 100;
    for (std::size_t i = 2; i < q.size(); ++i, scale /= 10) {
      if (q[i] < '0' || q[i] > '9') return 0;
      millis += (q[i] - '0') * scale;
    }
  }
  // "1.5" passes the digit checks and sums to 1500; the cap brings it back to 1000.
  return std::min(millis, 1000);
}

// The weight of one item from the parameters after its coding name.
int parse_weight(std::string_view params) {
  // An item without a q parameter has full weight. Other parameters are skipped, and the last q
  // counts if it is repeated.
  int weight = 1000;
  while (!params.empty()) {
    const auto semi = params.find(';');
    const std::string_view param = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
    if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
      weight = parse_qvalue(trim(param.substr(2)));
    }
  }
  return weight;
}

Weights parse_accept_encoding(std::string_view value) {
  Weights w;
  while (!value.empty()) {
    const auto comma = value.find(',');
    std::string_view item = trim(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    if (item.empty()) continue;
    const auto semi = item.find(';');
    const std::string_view name = trim(item.substr(0, semi));
    const int weight = parse_weight(semi == std::string_view::npos ? std::string_view{} : item.substr(semi + 1));
    // With the maximum, a coding named twice, or as both gzip and x-gzip, keeps its highest weight
    // whatever the order.
    if (iequals(name, "gzip") || iequals(name, "x-gzip")) w.gzip = std::max(w.gzip, weight);
    else if (iequals(name, "br")) w.br = std::max(w.br, weight);
    else if (name == "*") w.any = std::max(w.any, weight);
  }
  return w;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

runtime::Task<Response> compress_response(Request request, Handler next) {
  // Copied before the call, since the request is moved into next together with its headers.
  const std::string accept(request.headers.get("accept-encoding").value_or(""));
  Response res = co_await next(std::move(request));
  if (res.file || res.status == 206 || res.status < 200 || res.status == 204 || res.status == 304) co_return res;
  if (res.headers.contains("content-encoding") || res.headers.contains("content-range")) co_return res;
  const std::string_view type = res.headers.get("content-type").value_or("");
  if (!compressible(type, res.body_size())) co_return res;
  const std::string_view vary = res.headers.get("vary").value_or("");
  bool varies = false;
  // 15 is the length of "accept-encoding"; the sliding window finds it inside a list such as
  // "origin, Accept-Encoding".
  for (std::size_t at = 0; at + 15 <= vary.size(); ++at) varies = varies || iequals(vary.substr(at, 15), "accept-encoding");
  // Added even when no coding is chosen below: a cache must know that another Accept-Encoding
  // could have given a different body.
  if (!varies) res.headers.add("vary", "accept-encoding");
  const auto coding = choose_coding(accept);
  if (!coding) co_return res;
  if (res.shared && res.shared->form(*coding)) {
    // Made once by the body's owner: the same bytes this call would make.
    res.shared_coding = coding;
  } else {
    // The view points into res.body or res.shared, so compression finishes before body is
    // overwritten and shared is released last. With shared gone, body_bytes returns the new body.
    const std::string_view plain = res.body_bytes();
    res.body = *coding == ContentCoding::Gzip ? gzip_compress(plain) : brotli_compress(plain);
    res.shared.reset();
  }
  res.headers.set("content-encoding", std::string(coding_name(*coding)));
  co_return res;
}

}  // namespace

std::string_view coding_name(ContentCoding coding) { return coding == ContentCoding::Gzip ? "gzip" : "br"; }

std::optional<ContentCoding> choose_coding(std::string_view accept_encoding) {
  const Weights w = parse_accept_encoding(accept_encoding);
  const int br = w.of(ContentCoding::Brotli);
  const int gzip = w.of(ContentCoding::Gzip);
  // An absent header arrives here as an empty string and gives both weights 0. "*" alone gives
  // both 1000, and the tie goes to Brotli.
  if (br <= 0 && gzip <= 0) return std::nullopt;
  return br >= gzip ? ContentCoding::Brotli : ContentCoding::Gzip;
}

bool accepts_coding(std::string_view accept_encoding, ContentCoding coding) {
  return parse_accept_encoding(accept_encoding).of(coding) > 0;
}

bool compressible(std::string_view content_type, std::size_t size) {
  if (size < kMinCompressSize) return false;
  if (starts_with_ci(content_type, "application/grpc")) return false;
  if (starts_with_ci(content_type, "text/event-stream")) return false;
  if (starts_with_ci(content_type, "image/") && !starts_with_ci(content_type, "image/svg+xml")) return false;
  return true;
}

std::string gzip_compress(std::string_view data) {
  z_stream zs{};
  // 15 + 16: a gzip wrapper rather than zlib's.
  if (deflateInit2(&zs, kGzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound gives the worst-case size for these settings, which lets a single deflate call
  // with Z_FINISH reach the end of the stream.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // Checked after deflateEnd, so the stream's state is freed on this path too.
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

std::string brotli_compress(std::string_view data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  // size goes in as the capacity of out and comes back as the length written, hence the resize
  // below.
  if (!BrotliEncoderCompress(kBrotliQuality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("BrotliEncoderCompress failed");
  }
  out.resize(size);
  return out;
}

Middleware compression_layer() { return compress_response; }

}  // namespace brindle::utils::http_server
