#pragma once
// The readers that run before a handler: JSON bodies (JsonBadRequest, and
// the standard reader of the overrides), query strings and their fixed
// refusals. A refusal is the whole answer; the handler never runs.
#include <string_view>

#include "api/models.hpp"
#include "error/expected.hpp"
#include "manifest/overrides.hpp"

namespace brindle::api {

template <class T>
using Extracted = error::Expected<T, Response>;

inline constexpr std::string_view kInvalidManifestFormat = "Failed to set manifest: Invalid manifest format";
inline constexpr std::string_view kMalformedJson = "Malformed JSON syntax";
inline constexpr std::string_view kJsonContentTypeRequired = "Content-Type header is required for JSON requests";
inline constexpr std::string_view kInvalidJsonRequest = "Invalid JSON request";

// JsonBadRequest: refusals as ErrorResponse (400, or 415 for the content
// type). Only the first JSON value of the body is read.
Extracted<manifest::Manifest> json_bad_request_manifest(const Request& request);
Extracted<SetManifestFromFileRequest> json_bad_request_file(const Request& request);
Extracted<SetManifestFromUrlRequest> json_bad_request_url(const Request& request);

inline constexpr std::string_view kExpectedJsonContentType = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kJsonSyntaxRefused = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kJsonDataRefused = "Failed to deserialize the JSON body into the target type: ";
inline constexpr std::string_view kBodyTooLarge = "Failed to buffer the request body: length limit exceeded";

// The standard JSON reader: plain-text refusals 415, 413, 400 and 422.
Extracted<manifest::ServiceOverrides> json_overrides(const Request& request);

inline constexpr std::string_view kQueryRefused = "Failed to deserialize query string: ";

// Form-encoded query strings; plain-text refusals (400).
Extracted<PaginationQuery> pagination_query(const Request& request);
Extracted<LogsQuery> logs_query(const Request& request);

// Whether a Content-Type value names JSON: application/json or
// application/*+json, parameters allowed.
bool is_json_content_type(std::string_view value);

}  // namespace brindle::api
