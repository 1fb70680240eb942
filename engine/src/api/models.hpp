#pragma once
// What the API's requests carry and its answers return, and the rules every
// answer follows: JSON compact with keys in record order, plain text as
// UTF-8, and the writer's failure turned into a plain-text answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/manifest.hpp"
#include "utils/formats/json_writer.hpp"
#include "utils/http_server/message.hpp"

namespace brindle::api {

using utils::http_server::Request;
using utils::http_server::Response;

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

// The body of every JSON error answer.
struct ErrorResponse {
  std::string error;
  std::optional<std::string> details;  // left out when absent
};

void write_json(utils::JsonWriter& w, const ErrorResponse& e);

// The body of every list answer.
template <class T>
struct PaginatedResponse {
  std::vector<T> data;
  std::uint64_t total = 0;
};

template <class T>
void write_json(utils::JsonWriter& w, const PaginatedResponse<T>& page) {
  w.begin_object().key("data").begin_array();
  for (const auto& item : page.data) write_json(w, item);
  w.end_array().field("total", page.total).end_object();
}

struct SetManifestFromFileRequest {
  std::string path;
};

struct SetManifestFromUrlRequest {
  std::string url;
};

// Only documented: POST /api/manifest takes a bare manifest.
struct SetManifestRequest {
  manifest::Manifest manifest;
};

struct PaginationQuery {
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
};

struct LogsQuery {
  std::optional<std::uint64_t> lines;
};

// A JSON body that is already written.
Response json_text_response(unsigned status, std::string json);
Response text_response(unsigned status, std::string text);
Response error_response(unsigned status, std::string message);

// A record written as JSON. When the writer fails the answer is its message
// as plain text: with the status given here when the handler chose one
// explicitly, else 500.
template <class T>
Response json_response(const T& record, std::optional<unsigned> explicit_status = std::nullopt) {
  utils::JsonWriter w;
  write_json(w, record);
  if (w.failed()) return text_response(explicit_status.value_or(500), *w.error());
  return json_text_response(explicit_status.value_or(200), w.take());
}

}  // namespace brindle::api
