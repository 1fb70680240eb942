#include "api/extractors.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "utils/formats/json_reader.hpp"
#include "utils/formats/value.hpp"

namespace brindle::api {

namespace {

using utils::Value;
using utils::ValueKind;

bool visible_ascii(std::string_view text) {
  for (const unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool token(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c == ' ' || c == '\t' || c == '/' || c == '"' || c == '=' || c == ';' || c == ',') return false;
  }
  return true;
}

bool ends_with_ignoring_case(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && utils::http_server::iequals(s.substr(s.size() - suffix.size()), suffix);
}

std::optional<std::string_view> content_type(const Request& request) { return request.headers.get("content-type"); }

enum class Failure { Data, Syntax };

// `reason`: where and why reading stopped, as the detail of the fixed title,
// so that a refused body names its fault as a refused file does.
Response bad_request(Failure f, std::optional<std::string> reason = std::nullopt) {
  const std::string_view title = f == Failure::Data ? kInvalidManifestFormat : kMalformedJson;
  return json_response(ErrorResponse{std::string(title), std::move(reason)}, 400);
}

// Content type and body checks shared by the three JsonBadRequest bodies;
// the first JSON value of the body, or the refusal.
Extracted<utils::JsonPrefix> first_value(const Request& request) {
  const auto type = content_type(request);
  if (!type || !is_json_content_type(*type)) {
    return error::unexpected(error_response(415, std::string(kJsonContentTypeRequired)));
  }
  if (request.body_over_limit) return error::unexpected(error_response(400, std::string(kInvalidJsonRequest)));
  auto parsed = utils::parse_first_json_value(request.body);
  if (!parsed) return error::unexpected(bad_request(Failure::Syntax, parsed.error().to_string()));
  return std::move(parsed).value();
}

// A record of one required text key, given as an object or as the array of
// its one value.
Extracted<std::string> single_text_field(const Request& request, std::string_view key) {
  auto parsed = first_value(request);
  if (!parsed) return error::unexpected(std::move(parsed).error());
  const Value& v = parsed->value;
  if (v.kind == ValueKind::Array) {
    if (v.items.size() > 1) return error::unexpected(bad_request(Failure::Syntax));
    if (v.items.empty() || v.items[0].kind != ValueKind::String) {
      return error::unexpected(bad_request(Failure::Data));
    }
    return v.items[0].text;
  }
  if (v.kind != ValueKind::Object) return error::unexpected(bad_request(Failure::Data));
  const Value* found = nullptr;
  for (const auto& m : v.members) {
    if (m.key.text != key) continue;
    if (found) return error::unexpected(bad_request(Failure::Data));  // a key given twice
    found = &m.value;
  }
  if (!found || found->kind != ValueKind::String) return error::unexpected(bad_request(Failure::Data));
  return found->text;
}

// The manifest record's keys: an array form longer than that ends the
// record early, which reads as a syntax failure.
constexpr std::size_t kManifestKeys = 4;

}  // namespace

bool is_json_content_type(std::string_view value) {
  if (!visible_ascii(value)) return false;
  std::string_view rest = value;
  const auto semi = rest.find(';');
  const std::string_view essence = trim(rest.substr(0, semi));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (!token(type) || !token(subtype)) return false;
  if (semi != std::string_view::npos) {
    rest.remove_prefix(semi + 1);
    // Parameters: name=value pairs, the value a token or quoted.
    while (!trim(rest).empty()) {
      const auto next = rest.find(';');
      const std::string_view param = trim(rest.substr(0, next));
      const auto eq = param.find('=');
      if (eq == std::string_view::npos || !token(param.substr(0, eq))) return false;
      const std::string_view pvalue = param.substr(eq + 1);
      const bool quoted = pvalue.size() >= 2 && pvalue.front() == '"' && pvalue.back() == '"';
      if (!quoted && !token(pvalue)) return false;
      if (next == std::string_view::npos) break;
      rest.remove_prefix(next + 1);
    }
  }
  if (!utils::http_server::iequals(type, "application")) return false;
  return utils::http_server::iequals(subtype, "json") || ends_with_ignoring_case(subtype, "+json");
}

Extracted<manifest::Manifest> json_bad_request_manifest(const Request& request) {
  auto parsed = first_value(request);
  if (!parsed) return error::unexpected(std::move(parsed).error());
  if (parsed->value.kind == ValueKind::Array && parsed->value.items.size() > kManifestKeys) {
    return error::unexpected(bad_request(Failure::Syntax));
  }
  // The value alone, read by the manifest's own reader: any refusal of
  // well-formed JSON is a data failure.
  auto manifest = manifest::Manifest::from_json(std::string_view(request.body).substr(0, parsed->end));
  if (!manifest) return error::unexpected(bad_request(Failure::Data, manifest.error().to_string()));
  // A body is not validated whole, but a duration the engine cannot read
  // would be stored as written and its default used.
  if (auto durations = manifest->validate_durations(); !durations) {
    return error::unexpected(bad_request(Failure::Data, durations.error().message()));
  }
  return std::move(manifest).value();
}

Extracted<SetManifestFromFileRequest> json_bad_request_file(const Request& request) {
  auto path = single_text_field(request, "path");
  if (!path) return error::unexpected(std::move(path).error());
  return SetManifestFromFileRequest{std::move(path).value()};
}

Extracted<SetManifestFromUrlRequest> json_bad_request_url(const Request& request) {
  auto url = single_text_field(request, "url");
  if (!url) return error::unexpected(std::move(url).error());
  return SetManifestFromUrlRequest{std::move(url).value()};
}

Extracted<manifest::ServiceOverrides> json_overrides(const Request& request) {
  const auto type = content_type(request);
  if (!type || !is_json_content_type(*type)) {
    return error::unexpected(text_response(415, std::string(kExpectedJsonContentType)));
  }
  if (request.body_over_limit) return error::unexpected(text_response(413, std::string(kBodyTooLarge)));
  auto value = utils::parse_json(request.body);
  if (!value) return error::unexpected(text_response(400, std::string(kJsonSyntaxRefused) + value.error().to_string()));
  auto overrides = manifest::ServiceOverrides::from_json(request.body);
  if (!overrides) {
    return error::unexpected(text_response(422, std::string(kJsonDataRefused) + overrides.error().to_string()));
  }
  return std::move(overrides).value();
}

namespace {

constexpr std::string_view kEmptyInteger = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kIntegerTooLarge = "number too large to fit in target type";
constexpr std::string_view kDuplicateField = "duplicate field `{}`";

error::Expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
  if (text.empty()) return error::unexpected(std::string(kEmptyInteger));
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return error::unexpected(std::string(kInvalidDigit));
  for (const char c : text) {
    if (c < '0' || c > '9') return error::unexpected(std::string(kInvalidDigit));
  }
  std::uint64_t n = 0;
  for (const char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return error::unexpected(std::string(kIntegerTooLarge));
    n = n * 10 + digit;
  }
  return n;
}

struct QueryKey {
  std::string_view name;
  std::optional<std::uint64_t>* slot;
};

// Pairs in order: a key's value is read at its first appearance, its second
// appearance is refused.
error::Expected<void, std::string> read_query(std::string_view query, std::span<const QueryKey> keys) {
  std::vector<bool> seen(keys.size(), false);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string key = utils::http_server::percent_decode(pair.substr(0, eq), true);
    const std::string value =
        eq == std::string_view::npos ? std::string() : utils::http_server::percent_decode(pair.substr(eq + 1), true);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i].name != key) continue;
      if (seen[i]) return error::unexpected(fmt::format(fmt::runtime(kDuplicateField), keys[i].name));
      seen[i] = true;
      auto n = parse_u64(value);
      if (!n) return error::unexpected(std::move(n).error());
      *keys[i].slot = *n;
    }
  }
  return {};
}

Response query_refusal(std::string message) { return text_response(400, std::string(kQueryRefused) + message); }

}  // namespace

Extracted<PaginationQuery> pagination_query(const Request& request) {
  PaginationQuery q;
  const QueryKey keys[] = {{"limit", &q.limit}, {"offset", &q.offset}};
  if (auto read = read_query(request.query, keys); !read) return error::unexpected(query_refusal(read.error()));
  return q;
}

Extracted<LogsQuery> logs_query(const Request& request) {
  LogsQuery q;
  const QueryKey keys[] = {{"lines", &q.lines}};
  if (auto read = read_query(request.query, keys); !read) return error::unexpected(query_refusal(read.error()));
  return q;
}

}  // namespace brindle::api
