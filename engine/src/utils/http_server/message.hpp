#pragma once
// The request and response of the HTTP server layer: plain values, free of
// Asio and Beast, so that handlers and middleware compile quickly.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/os/unique_fd.hpp"

namespace brindle::utils::http_server {

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, if present.
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  // Replaces every field of that name by one.
  void set(std::string name, std::string value);
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  void reserve(std::size_t fields) { fields_.reserve(fields); }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

bool iequals(std::string_view a, std::string_view b);

// Decodes %XX escapes (and "+" as a blank when asked, for form-encoded
// text); a "%" not followed by two hex digits stays as it is. The result may
// hold any bytes: callers that need text check it.
std::string percent_decode(std::string_view text, bool plus_as_blank = false);

// Bounds the time the handling of one request may take on the deadline of
// the connection that carries it, with no timer of its own: once the limit
// has passed, the handling is cancelled at its current wait and unwinds
// with operation_aborted, as a cancelled task does. The cancellation stays
// with the coroutine until it resets its cancellation state, which whoever
// began the limit does before it answers. Used from the handling itself.
class HandlingLimit {
 public:
  virtual void begin(std::chrono::steady_clock::duration limit) = 0;
  // Ends the limit; whether it had passed (and the handling was cancelled).
  virtual bool end() = 0;

 protected:
  ~HandlingLimit() = default;
};

struct Request {
  std::string method;  // as sent: "GET", "HEAD", ...
  // HTTP version as major * 10 + minor: 11 for HTTP/1.1.
  unsigned version = 11;
  std::string target;  // the request target as sent, never rewritten
  // The host and port of an absolute-form target ("http://host:port/x"), as
  // sent; empty for the usual origin form.
  std::string authority;
  // The path part of the target, not percent-decoded. A router that mounts a
  // service under a prefix hands it this path with the prefix removed.
  std::string path;
  std::string query;  // after "?", without it; empty when absent
  Headers headers;
  std::string body;
  // The body was larger than the server's limit: it was not kept (`body` is
  // empty) and the connection closes after the answer. Handlers that read a
  // body must refuse it; the others answer as usual.
  bool body_over_limit = false;
  // Path parameters of the matched route (":name"), percent-decoded.
  std::vector<std::pair<std::string, std::string>> params;
  // The connection's limit on this request's handling; absent when no
  // server handles it (a router called directly).
  std::shared_ptr<HandlingLimit> limit;

  // The decoded value of a path parameter, if the route has it.
  std::optional<std::string_view> param(std::string_view name) const;

  // Splits a target into authority, path and query.
  static Request from_target(std::string method, std::string target);
};

enum class ContentCoding { Gzip, Brotli };

// A body kept in memory by its owner (a cache) and shared by every response
// that sends it, with the compressed forms that were made in advance.
struct SharedBody {
  std::string identity;
  std::string gzip;  // empty: not made
  std::string brotli;

  // Null when that form was not made.
  const std::string* form(ContentCoding coding) const;
};

// A byte range of a file sent as the body: streamed from disk by the server,
// never held whole in memory.
struct FileBody {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  // The file already open (and checked) by the handler; the server opens
  // `path` only without it.
  std::shared_ptr<const utils::os::UniqueFd> fd;
};

struct Response {
  unsigned status = 200;
  // Content-Length, Connection and Date are the server's.
  Headers headers;
  std::string body;
  // When set, the body is this part of a file instead of `body`.
  std::optional<FileBody> file;
  // When set (and `file` is not), the body is this one instead of `body`:
  // its identity bytes, or the form of `shared_coding`.
  std::shared_ptr<const SharedBody> shared;
  std::optional<ContentCoding> shared_coding;

  // The in-memory body, whichever holds it.
  std::string_view body_bytes() const;
  std::uint64_t body_size() const { return file ? file->length : body_bytes().size(); }

  static Response empty(unsigned status);
  static Response text(unsigned status, std::string body, std::string content_type);
};

}  // namespace brindle::utils::http_server
