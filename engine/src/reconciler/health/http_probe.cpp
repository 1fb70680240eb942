/*
 * Builds the exact bytes of a probe's GET from its URL and reads the status out of the bytes that
 * come back. Both halves work on text alone and keep no state, so the caller owns the socket and
 * the buffer. It sends the result of probe_request once, then hands everything received so far to
 * read_response_head after each read, until the answer is no longer NeedMore. A URL is checked in
 * full before any part of it reaches the request.
 */
#include "reconciler/health/http_probe.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace brindle::reconciler {
namespace {

constexpr std::string_view kScheme = "http://";
constexpr std::string_view kHost = "localhost";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// RFC 3986's remove_dot_segments, on a path that starts with '/'.
std::string without_dot_segments(std::string_view in) {
  std::string out;
  // Cuts the last segment with its slash: "/a/b" becomes "/a", "/a" becomes empty. On empty output
  // it does nothing, so ".." at the root stays at the root.
  auto drop_last = [&out] {
    const std::size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("/./")) {
      // Two of the three characters go; the second slash stays to start the next segment, as the
      // loop expects.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      drop_last();
    } else if (in == "/..") {
      in = "/";
      drop_last();
    } else {
      // The search skips the leading slash, so a segment carries it: "/a/b/../c" collects "/a" and
      // "/b", drops "/b", then adds "/c" for "/a/c".
      const std::size_t next = in.find('/', 1);
      const std::string_view segment = in.substr(0, next);
      out.append(segment);
      in.remove_prefix(segment.size());
    }
  }
  return out;
}

// The code of "HTTP/x[.y] NNN[ reason]", or nothing.
std::optional<int> status_code(std::string_view line) {
  if (!line.starts_with("HTTP/")) return std::nullopt;
  line.remove_prefix(5);
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  const std::string_view version = line.substr(0, space);
  const bool version_ok = std::all_of(version.begin(), version.end(), [](char c) { return is_digit(c) || c == '.'; });
  const std::string_view code = line.substr(space + 1, 3);
  if (!version_ok || code.size() != 3 || !std::all_of(code.begin(), code.end(), is_digit)) return std::nullopt;
  // The three digits must end the line or be followed by a space: "HTTP/1.1 200" passes, "HTTP/1.1
  // 2000" does not.
  if (line.size() > space + 4 && line[space + 4] != ' ') return std::nullopt;
  return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

}  // namespace

error::Expected<std::string, std::string> probe_request(std::string_view url, std::uint16_t port) {
  const bool http = url.size() >= kScheme.size() &&
                    std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) { return a == lower(b); });
  if (!http) return error::unexpected(std::string("URL scheme is not http"));
  // A CR or LF copied into the request line would end it early. The cast keeps bytes from 0x80 up
  // from comparing as negative, so they pass.
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == '\x7f'; })) {
    return error::unexpected(std::string("URL contains a space or a control character"));
  }
  std::string_view rest = url.substr(kScheme.size());
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);
  if (authority.find('@') != std::string_view::npos) return error::unexpected(std::string("URL carries user info"));

  // An IPv6 literal holds colons of its own.
  const std::size_t literal_end = authority.starts_with('[') ? authority.find(']') : 0;
  // For "[::1]:80" the search starts at the bracket and finds the port's colon, so the refusal
  // below names "[::1]" and not "[".
  const std::size_t colon = authority.find(':', literal_end == std::string_view::npos ? authority.size() : literal_end);
  const std::string_view host = authority.substr(0, colon);
  if (host != kHost) return error::unexpected(fmt::format("URL host is not localhost: {}", host));
  const std::string_view port_text = colon == std::string_view::npos ? "80" : authority.substr(colon + 1);
  unsigned named = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), named);
  // Each test catches its own case: "localhost:" leaves no text, "80a" stops before the end, and
  // 65536 fits the wider integer and fails the range.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || named > 65535) {
    return error::unexpected(fmt::format("URL port is not a number from 0 to 65535: {}", port_text));
  }
  if (named != port) return error::unexpected(fmt::format("URL port is not the service's port {}: {}", port, port_text));

  rest = rest.substr(0, rest.find('#'));
  const std::size_t query = std::min(rest.find('?'), rest.size());
  std::string target = query == 0 ? std::string("/") : without_dot_segments(rest.substr(0, query));
  target.append(rest.substr(query));
  return fmt::format("GET {} HTTP/1.1\r\nHost: localhost:{}\r\nAccept: */*\r\n\r\n", target, port);
}

HeadReading read_response_head(std::string_view received) {
  constexpr std::string_view kPrefix = "HTTP/";
  // Over all heads, interim ones included: a stream of them is no answer.
  if (received.size() > kMaxResponseHead) return NotHttp{fmt::format("response head is longer than {} bytes", kMaxResponseHead)};
  while (true) {
    // Compares no more than has arrived: "HT" may still become a response, while "SSH-" is refused
    // without waiting for a blank line.
    const std::string_view start = received.substr(0, kPrefix.size());
    if (!kPrefix.starts_with(start)) return NotHttp{"the answer is not an HTTP response"};
    const std::size_t crlf = received.find("\r\n\r\n");
    const std::size_t lf = received.find("\n\n");
    // npos is the largest value, so the minimum is whichever blank line comes first, and npos only
    // when neither is there.
    const std::size_t end = std::min(crlf, lf);
    if (end == std::string_view::npos) return NeedMore{};
    std::string_view line = received.substr(0, received.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto code = status_code(line);
    if (!code) return NotHttp{"malformed status line"};
    // 101 ends HTTP on the connection; the other 1xx heads precede the answer.
    if (*code >= 200 || *code < 100 || *code == 101) return FinalStatus{*code};
    // Steps over the interim head and its blank line: "HTTP/1.1 100 Continue" is 21 characters, so
    // 25 bytes go and the next head starts the view.
    received.remove_prefix(end + (end == crlf ? 4 : 2));
  }
}

}  // namespace brindle::reconciler
