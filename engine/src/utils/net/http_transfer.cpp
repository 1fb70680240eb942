/*
 * Performs a blocking GET by driving one libcurl easy handle through a loop of single requests,
 * one per redirect hop. Each hop checks its URL, gives libcurl the time left, and lets the
 * callbacks fill an Exchange: on_header collects the head and decides whether the body is wanted,
 * on_body passes chunks to the caller's sink. A callback that ends a transfer records its reason
 * in the Exchange, and http_get reads that reason before libcurl's own result code. The sink sees
 * only a 2xx response, with begin called before the first write.
 */
#include "utils/net/http_transfer.hpp"
#include "utils/net/curl_library.hpp"
#include "utils/net/redact.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <memory>
#include <type_traits>

namespace brindle::utils {
namespace {

// libcurl's table; everything below runs only after http_get's
// init_http_client() has found it loaded.
const CurlLibrary& curl() { return *curl_library(); }

// curl_easy_setopt reads its third argument as the option's type: an int
// where a long is read leaves half the value undefined.
template <class T>
void set_option(CURL* easy, CURLoption option, T value) {
  // T is deduced from the argument, so a plain 0 or 1 fails to compile here; callers write 0L or
  // 1L.
  static_assert(std::is_same_v<T, long> || std::is_same_v<T, curl_off_t> || std::is_pointer_v<T>,
                "libcurl reads a long, a curl_off_t or a pointer");
  curl().easy_setopt(easy, option, value);
}

// libcurl 7.88 opens its sockets without SOCK_CLOEXEC; opened here they
// carry it from their creation. (Its own socket pair for waking a transfer
// up is out of reach.)
curl_socket_t open_close_on_exec(void*, curlsocktype, curl_sockaddr* address) {
  // Family, type and protocol are libcurl's choice and are passed on unchanged; only the flag is
  // added. CURL_SOCKET_BAD tells libcurl that no socket could be opened.
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// The three deleters go through the loaded table, since libcurl's functions are not linked by
// name. unique_ptr skips its deleter for null, so a failed creation needs no special case.
struct EasyCleanup {
  void operator()(CURL* easy) const { curl().easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct UrlCleanup {
  void operator()(CURLU* url) const { curl().url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;

// Text returned by url_get belongs to the caller and must be released by libcurl's own free, not
// by delete or the C library's free.
struct CurlFree {
  void operator()(char* text) const { curl().free(text); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

// Used for failures before the final head is complete. Like the two builders below, it passes the
// URL through redact_url before it enters the message.
BrindleError send_failed(std::string_view url, std::string_view why) {
  return BrindleError::from(error::HttpClientError{fmt::format("Failed to download from '{}': {}", redact_url(url), why)});
}

BrindleError status_failed(std::string_view url, long status) {
  return BrindleError::from(error::HttpClientError{fmt::format("HTTP {} from '{}'", status_text(status), redact_url(url))});
}

// Used once head_done is set, so the message tells a broken body from a request that never got its
// answer.
BrindleError read_failed(std::string_view url, std::string_view why) {
  return BrindleError::from(
      error::HttpClientError{fmt::format("Failed to read response from '{}': {}", redact_url(url), why)});
}

// Line ends count as blank too: this strips the CR LF of a header line and turns the blank line
// that ends a head into an empty view.
std::string_view trim_ows(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Changes A to Z only and ignores the locale, so header names and schemes compare the same on
// every machine.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// The statuses whose Location is followed; other 3xx answers are final.
bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Loopback by its address, or "localhost", which libcurl resolves to
// loopback itself without asking a resolver.
bool is_loopback_host(std::string_view host) {
  std::string text(host);
  std::transform(text.begin(), text.end(), text.begin(), ascii_lower);
  // libcurl hands out an IPv6 host with its brackets, hence the form compared here.
  if (text == "localhost" || text == "[::1]") return true;
  in_addr v4{};
  // ntohl brings the first octet into the top eight bits and the shift leaves it alone, so the
  // whole 127 block passes: 0x7F000001 >> 24 is 127. A host name fails inet_pton and is not
  // loopback.
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// HttpsOnly and HttpsOrLoopbackHttp share the text "https", so the loopback exception does not
// show in the message.
std::string scheme_refused(std::string_view scheme, SchemeRule rule) {
  return fmt::format("URL scheme '{}' is not allowed (only {})", scheme,
                     rule == SchemeRule::HttpOrHttps ? "http and https" : "https");
}

// The URL in the form libcurl will send it, or why it cannot be sent. A URL
// without a scheme is refused rather than guessed, and every scheme the rule
// does not name is refused before libcurl could speak it (file://, ftp://,
// and the rest a manifest could name).
error::Expected<std::string, std::string> checked_url(std::string_view url, SchemeRule rule) {
  // The C string handed to libcurl would end at the NUL, so the URL requested would be shorter
  // than the one the caller gave.
  if (url.find('\0') != std::string_view::npos) return error::unexpected(std::string("URL contains a NUL byte"));
  UrlHandle handle(curl().url());
  if (!handle) return error::unexpected(std::string("out of memory"));
  const std::string text(url);
  // The flag lets the parser accept schemes libcurl does not speak, so that they reach the rule
  // below and get its message instead of a parse error.
  CURLUcode rc = curl().url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return error::unexpected(fmt::format("invalid URL: {}", curl().url_strerror(rc)));
  char* raw = nullptr;
  rc = curl().url_get(handle.get(), CURLUPART_SCHEME, &raw, 0);
  // Ownership is taken before the result is tested, so the text is freed on every path out; the
  // later url_get calls do the same.
  CurlText scheme(raw);
  if (rc != CURLUE_OK) return error::unexpected(fmt::format("invalid URL: {}", curl().url_strerror(rc)));
  std::string lower(scheme.get());
  std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
  bool allowed = lower == "https" || (lower == "http" && rule == SchemeRule::HttpOrHttps);
  // Only this rule needs the host. Under HttpsOnly plain http stays refused, and under HttpOrHttps
  // it has already been allowed.
  if (lower == "http" && rule == SchemeRule::HttpsOrLoopbackHttp) {
    raw = nullptr;
    rc = curl().url_get(handle.get(), CURLUPART_HOST, &raw, 0);
    CurlText host(raw);
    // The && keeps host.get() from being read when the call failed and left it null.
    allowed = rc == CURLUE_OK && is_loopback_host(host.get());
  }
  if (!allowed) return error::unexpected(scheme_refused(lower, rule));
  raw = nullptr;
  rc = curl().url_get(handle.get(), CURLUPART_URL, &raw, 0);
  CurlText normalized(raw);
  if (rc != CURLUE_OK) return error::unexpected(fmt::format("invalid URL: {}", curl().url_strerror(rc)));
  // The copy is made before normalized is destroyed and frees libcurl's text.
  return std::string(normalized.get());
}

// A Location value resolved against the URL that answered it, encoded the
// way libcurl encodes the redirects it follows itself.
error::Expected<std::string, std::string> resolve_location(const std::string& base, const std::string& location) {
  // Setting a URL on a handle that already holds one resolves it as a relative reference: with a
  // base path of /a/b, the location "c" becomes /a/c, while an absolute location replaces the
  // base. The result is not checked against the scheme rule here; http_get does that at the top of
  // its next round.
  UrlHandle handle(curl().url());
  if (!handle) return error::unexpected(std::string("out of memory"));
  CURLUcode rc = curl().url_set(handle.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) {
    // Servers send locations with raw spaces and other unencoded characters; these flags accept
    // and encode them instead of failing the redirect.
    rc = curl().url_set(handle.get(), CURLUPART_URL, location.c_str(),
                      CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE);
  }
  if (rc != CURLUE_OK) return error::unexpected(std::string(curl().url_strerror(rc)));
  char* raw = nullptr;
  rc = curl().url_get(handle.get(), CURLUPART_URL, &raw, 0);
  CurlText resolved(raw);
  if (rc != CURLUE_OK) return error::unexpected(std::string(curl().url_strerror(rc)));
  return std::string(resolved.get());
}

// State of one request/response exchange, shared with libcurl's callbacks.
struct Exchange {
  // Lets on_header ask libcurl for the status code; the handle is owned by http_get.
  CURL* easy = nullptr;
  BodySink* sink = nullptr;
  // The final response's head has arrived: failures from here on are body
  // failures.
  bool head_done = false;
  // Both fields describe the latest response only: on_header clears them at each status line.
  HttpHead head;
  std::optional<std::string> location;

  // Why a callback stopped the transfer; libcurl only sees a write error.
  enum class Stop { None, Redirect, Status, Sink, OutOfMemory };
  // Set just before a callback returns 0, and read by http_get ahead of the result code.
  Stop stop = Stop::None;
  // Holds the sink's own error so that http_get can return it unchanged; set whenever stop is
  // Sink.
  std::optional<BrindleError> sink_error;
};

// The callbacks catch everything: an exception must not unwind through
// libcurl's C frames, so an allocation failure stops the transfer instead.

// Called per header line, for every response of the exchange (interim 1xx
// ones included). At the end of the final head: a redirect or a status
// outside 2xx stops the transfer before any body byte is read.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  // Without this return, a trailer could overwrite the head that the sink has already been given.
  if (x.head_done) return length;  // trailers
  try {
    std::string_view line(data, length);
    // A status line opens a new response, so headers of an interim answer before it must not leak
    // into the final head.
    if (line.starts_with("HTTP/")) {
      x.head = HttpHead{};
      x.location.reset();
      return length;
    }
    // An empty line ends a head. The status is asked from libcurl here instead of being parsed out
    // of the status line.
    if (trim_ows(line).empty()) {
      long status = 0;
      curl().easy_getinfo(x.easy, CURLINFO_RESPONSE_CODE, &status);
      // An interim answer is followed by another head, so head_done stays false and collecting
      // goes on.
      if (status >= 100 && status < 200) return length;
      x.head_done = true;
      x.head.status = status;
      // A redirect status without a Location falls through to the next test and fails as an
      // ordinary status, such as "HTTP 302 Found".
      if (is_followed_redirect(status) && x.location) {
        x.stop = Exchange::Stop::Redirect;
        // Any return value other than the line's length makes libcurl abort the transfer; a header
        // line is never empty, so 0 always does.
        return 0;
      }
      if (status < 200 || status > 299) {
        x.stop = Exchange::Stop::Status;
        return 0;
      }
      // Runs once per successful response, before any body byte, so a sink learns the type and
      // length even when the body turns out empty.
      if (auto begun = x.sink->begin(x.head); !begun) {
        x.sink_error = std::move(begun).error();
        x.stop = Exchange::Stop::Sink;
        return 0;
      }
      return length;
    }
    // Splits at the first colon only, so a value with colons of its own, such as an absolute
    // Location, stays whole.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    std::string_view name = trim_ows(line.substr(0, colon));
    std::string_view value = trim_ows(line.substr(colon + 1));
    if (iequals(name, "content-type")) {
      if (!x.head.content_type) x.head.content_type = std::string(value);
    } else if (iequals(name, "content-length")) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The length is kept only if the entire value is a number that fits: "120" gives 120, while
      // "120, 120" or an overflowing value leaves it absent.
      if (ec == std::errc() && end == value.data() + value.size()) x.head.content_length = n;
    } else if (iequals(name, "location")) {
      if (!x.location) x.location = std::string(value);
    }
    return length;
  } catch (...) {
    x.stop = Exchange::Stop::OutOfMemory;
    return 0;
  }
}

// libcurl calls this with size * count bytes that are valid only during the call, so the sink must
// use or copy them before it returns.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  try {
    if (auto written = x.sink->write(std::string_view(data, length)); !written) {
      x.sink_error = std::move(written).error();
      x.stop = Exchange::Stop::Sink;
      return 0;
    }
  } catch (...) {
    x.stop = Exchange::Stop::OutOfMemory;
    return 0;
  }
  return length;
}

// libcurl calls this at least once a second, also while no data moves.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* abandoned = static_cast<const std::atomic<bool>*>(user);
  // A nonzero return aborts the transfer. Relaxed order is enough, as the flag is the only thing
  // read and no other data depends on it.
  return abandoned->load(std::memory_order_relaxed) ? 1 : 0;
}

// Rounds up so that a remainder is not cut short: 1.2 ms becomes 2, and 0.3 ms becomes 1.
long timeout_millis(std::chrono::nanoseconds remaining) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
  // 0 would mean "no timeout" to libcurl.
  return static_cast<long>(std::clamp<std::int64_t>(ms, 1, LONG_MAX));
}

// Returns an empty view for a code without a phrase, which status_text replaces with its
// placeholder.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

}  // namespace

std::string status_text(long status) {
  std::string_view reason = reason_phrase(status);
  return fmt::format("{} {}", status, reason.empty() ? "<unknown status code>" : reason);
}

// Succeeds only if the library loaded and its null-terminated protocol list names both http and
// https; either scheme missing fails every transfer, even one that would need only the other.
error::Expected<void, error::HttpClientError> init_http_client() {
  const auto& loaded = curl_library();
  if (!loaded) return error::unexpected(error::HttpClientError{loaded.error()});
  const curl_version_info_data* info = loaded->version_info(CURLVERSION_NOW);
  bool http = false;
  bool https = false;
  for (const char* const* p = info->protocols; p != nullptr && *p != nullptr; ++p) {
    http = http || std::string_view(*p) == "http";
    https = https || std::string_view(*p) == "https";
  }
  if (!http || !https) {
    return error::unexpected(error::HttpClientError{"libcurl was built without HTTP or HTTPS support"});
  }
  return {};
}

// Fills a TransferRules with the deadline and proxy choice; schemes, redirect limit and the other
// rules keep their defaults.
Result<HttpHead> http_get(std::string_view url, std::chrono::nanoseconds timeout, BodySink& sink,
                          const std::atomic<bool>* abandoned, ProxyUse proxy) {
  TransferRules rules;
  rules.deadline = timeout;
  rules.proxy = proxy;
  return http_get(url, rules, sink, abandoned);
}

Result<HttpHead> http_get(std::string_view url, const TransferRules& rules, BodySink& sink,
                          const std::atomic<bool>* abandoned) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (rules.deadline) {
    // The cap of 100 years keeps the sum in range: a 64-bit nanosecond count holds about 292
    // years, so a caller's "maximum" duration would overflow when added to the start.
    deadline = started + std::min(*rules.deadline, std::chrono::nanoseconds(std::chrono::hours(24 * 365 * 100)));
  }

  if (auto ready = init_http_client(); !ready) return unexpected(send_failed(url, ready.error().to_string()));
  // One handle serves all hops, which lets libcurl reuse an open connection when a redirect stays
  // on the same host.
  EasyHandle easy(curl().easy_init());
  if (!easy) return unexpected(send_failed(url, "failed to create a libcurl handle"));
  std::array<char, CURL_ERROR_SIZE> error_text{};
  // HttpsOrLoopbackHttp has to list http as well, so under that rule checked_url alone keeps plain
  // http to loopback hosts.
  const char* protocols = rules.schemes == SchemeRule::HttpsOnly ? "https" : "http,https";

  std::string target(url);
  // Counts the redirects already followed; each round is one request, and the loop ends only by a
  // return.
  for (int redirects = 0;; ++redirects) {
    auto checked = checked_url(target, rules.schemes);
    if (!checked) {
      if (redirects == 0) return unexpected(send_failed(url, checked.error()));
      // The message names both the caller's URL and the refused target, since the caller never saw
      // the latter.
      return unexpected(send_failed(url, fmt::format("redirect to '{}' refused: {}", redact_url(target), checked.error())));
    }
    long timeout_ms = 0;  // none
    if (deadline) {
      // Measured anew for each hop, so that hops share one budget: with a 30 s deadline and 12 s
      // spent on the first answer, the second request gets 18 s.
      const auto remaining = *deadline - Clock::now();
      if (remaining <= std::chrono::nanoseconds::zero()) {
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        return unexpected(send_failed(url, fmt::format("Operation timed out after {} milliseconds", elapsed.count())));
      }
      timeout_ms = timeout_millis(remaining);
    }

    // Fresh for each hop, so no head, location or stop reason carries over. It must outlive
    // easy_perform, because the callbacks write to it through the pointers set below.
    Exchange x;
    x.easy = easy.get();
    x.sink = &sink;
    CURL* h = easy.get();
    // libcurl copies the string; checked is still needed after the transfer as the base for a
    // relative Location.
    set_option(h, CURLOPT_URL, checked->c_str());
    set_option(h, CURLOPT_HTTPGET, 1L);
    // Set on every hop even when it is 0, since options persist on the reused handle.
    set_option(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    if (rules.connect_timeout) {
      set_option(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_millis(*rules.connect_timeout));
    }
    if (rules.low_speed) {
      set_option(h, CURLOPT_LOW_SPEED_LIMIT, rules.low_speed->bytes_per_second);
      set_option(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(rules.low_speed->period.count()));
    }
    // Signals cannot interrupt DNS lookups in a threaded process.
    set_option(h, CURLOPT_NOSIGNAL, 1L);
    set_option(h, CURLOPT_OPENSOCKETFUNCTION, &open_close_on_exec);
    // Redirects are followed here, not by libcurl, so that every target goes
    // through checked_url; the protocol lists are a second fence.
    set_option(h, CURLOPT_FOLLOWLOCATION, 0L);
    set_option(h, CURLOPT_PROTOCOLS_STR, protocols);
    set_option(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    // A proxy's CONNECT answer must not pass for the server's head.
    set_option(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // "*" matches every host, so no proxy is used whatever the environment names.
    if (rules.proxy == ProxyUse::None) set_option(h, CURLOPT_NOPROXY, "*");
    set_option(h, CURLOPT_HEADERFUNCTION, on_header);
    set_option(h, CURLOPT_HEADERDATA, &x);
    set_option(h, CURLOPT_WRITEFUNCTION, on_body);
    set_option(h, CURLOPT_WRITEDATA, &x);
    // Cleared so that a message from an earlier hop cannot be reported for this one.
    error_text[0] = '\0';
    set_option(h, CURLOPT_ERRORBUFFER, error_text.data());
    if (abandoned != nullptr) {
      set_option(h, CURLOPT_XFERINFOFUNCTION, on_progress);
      set_option(h, CURLOPT_XFERINFODATA, abandoned);
      // libcurl calls the progress function only when NOPROGRESS is off; without this line the
      // abandoned flag would never be read.
      set_option(h, CURLOPT_NOPROGRESS, 0L);
    }

    // Blocks until the transfer ends; the callbacks, and through them the sink, run on this thread
    // during the call.
    const CURLcode rc = curl().easy_perform(h);

    // The stop reason comes first because a stopped transfer also has a failing rc, whose text
    // would hide the real cause.
    switch (x.stop) {
      case Exchange::Stop::Redirect: {
        // With a limit of 10, ten redirects are followed and the eleventh answer fails here; a
        // limit of 0 refuses the first.
        if (redirects >= rules.max_redirects) {
          return unexpected(send_failed(url, fmt::format("Maximum ({}) redirects followed", rules.max_redirects)));
        }
        // The location is present here, as on_header sets Redirect only when it has one. The base
        // is the URL just requested, not the caller's first one.
        auto next = resolve_location(*checked, *x.location);
        if (!next) {
          return unexpected(send_failed(url, fmt::format("invalid redirect location '{}': {}", redact_url(*x.location), next.error())));
        }
        target = std::move(*next);
        // Continues the for loop, not the switch, so the new target goes through checked_url and
        // the deadline test before it is requested.
        continue;
      }
      case Exchange::Stop::Status: return unexpected(status_failed(url, x.head.status));
      case Exchange::Stop::Sink: return unexpected(std::move(*x.sink_error));
      case Exchange::Stop::OutOfMemory:
        // head_done tells where memory ran out: while the head was being collected, or later in
        // the sink's begin or write.
        return unexpected(x.head_done ? read_failed(url, "out of memory") : send_failed(url, "out of memory"));
      case Exchange::Stop::None: break;
    }
    if (rc != CURLE_OK) {
      // The error buffer usually says more than the code's generic text, which serves when the
      // buffer stayed empty.
      std::string_view why = trim_ows(error_text[0] != '\0' ? std::string_view(error_text.data()) : curl().easy_strerror(rc));
      return unexpected(x.head_done ? read_failed(url, why) : send_failed(url, why));
    }
    // Guards against a transfer that libcurl calls successful though no final head was seen; the
    // caller would otherwise get a head with status 0.
    if (!x.head_done) return unexpected(send_failed(url, "the server sent no response head"));
    return x.head;
  }
}

}  // namespace brindle::utils
