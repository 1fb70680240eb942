/*
 * Implements the request and response values: header lookup, target splitting, percent-decoding
 * and the choice of which bytes form a body. Header names go through iequals throughout, while
 * path parameter names compare exactly. Lookups return views into the stored strings, so a result
 * must not outlive its object or a change to the fields behind it.
 */
#include "utils/http_server/message.hpp"

#include <algorithm>

namespace brindle::utils::http_server {

bool iequals(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The size test comes first because std::equal is given no end for b and would read past a
  // shorter one.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

namespace {
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percent_decode(std::string_view text, bool plus_as_blank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_as_blank) {
      out.push_back(' ');
      continue;
    }
    // Both digits must lie within the text, so a trailing "%4" is kept as sent. "%2F" gives 2 * 16
    // + 15 = 47, a slash.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_digit(text[i + 1]);
      const int lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; decoded output is not scanned again, so "%2541" becomes "%41" and
        // not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

void Headers::set(std::string name, std::string value) {
  // Has to run before name is moved from on the next line. The new field goes to the end, not to
  // the old one's place.
  remove(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  for (const auto& [n, v] : params) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

Request Request::from_target(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  std::string_view rest = r.target;
  // An absolute-form target names the server too; what it asks for is the
  // path after the authority ("/" when there is none).
  bool absolute = false;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (rest.size() >= scheme.size() && iequals(rest.substr(0, scheme.size()), scheme)) {
      rest.remove_prefix(scheme.size());
      absolute = true;
      break;
    }
  }
  if (absolute) {
    const auto end = rest.find_first_of("/?");
    r.authority = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  // Only the first "?" splits, so "/a?b?c" has the path "/a" and the query "b?c".
  const auto q = rest.find('?');
  r.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(rest.substr(q + 1));
  if (absolute && r.path.empty()) r.path.push_back('/');
  return r;
}

const std::string* SharedBody::form(ContentCoding coding) const {
  const std::string& made = coding == ContentCoding::Gzip ? gzip : brotli;
  return made.empty() ? nullptr : &made;
}

std::string_view Response::body_bytes() const {
  if (!shared) return body;
  if (shared_coding) {
    // A coding whose form was not made falls back to the identity bytes, so whoever sets
    // shared_coding checks form first.
    if (const std::string* made = shared->form(*shared_coding)) return *made;
  }
  return shared->identity;
}

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::text(unsigned status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.set("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

}  // namespace brindle::utils::http_server
