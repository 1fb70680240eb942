#pragma once
// One blocking HTTP GET through libcurl, with the engine's rules: http and
// https only, for the first URL and every redirect target; at most 10
// redirects in a row; one deadline over the whole exchange, body included;
// no body read after a status outside 200 to 299. A caller may tighten them
// (TransferRules): https alone, fewer redirects, a connect time-out and a
// low-speed limit in place of the deadline. It blocks for up to its timeout,
// so it belongs on the runtime's blocking pool (Downloader puts it there).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace brindle::utils {

inline constexpr int kMaxRedirects = 10;

// Which URL schemes a transfer may speak, for the first URL and every
// redirect target alike.
enum class SchemeRule {
  HttpOrHttps,
  HttpsOnly,
  // https, or plain http to a loopback address (a test server).
  HttpsOrLoopbackHttp,
};

// The transfer stops once fewer than `bytes_per_second` have arrived per
// second over `period`: a stalled server fails without bounding how long a
// large body may take.
struct LowSpeedLimit {
  long bytes_per_second = 1;
  std::chrono::seconds period{30};
};

// Whether the request takes the proxy that the environment names
// (http_proxy, https_proxy, no_proxy, as libcurl reads them; localhost
// included), or goes straight to its server: a probe of this machine must
// neither leave it nor take a proxy's answer for its server's.
enum class ProxyUse { FromEnvironment, None };

struct TransferRules {
  SchemeRule schemes = SchemeRule::HttpOrHttps;
  int max_redirects = kMaxRedirects;
  // One deadline over the whole exchange, redirects and body included;
  // none when absent.
  std::optional<std::chrono::nanoseconds> deadline;
  // Per connection; libcurl's own default when absent.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<LowSpeedLimit> low_speed;
  ProxyUse proxy = ProxyUse::FromEnvironment;
};

// The head of the final (2xx) response.
struct HttpHead {
  long status = 0;
  // The first Content-Type header's value, trimmed.
  std::optional<std::string> content_type;
  std::optional<std::uint64_t> content_length;
};

// Takes the body of a 2xx response as it arrives. An error from either call
// stops the transfer and is returned unchanged.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual Result<void> begin(const HttpHead& head) = 0;
  virtual Result<void> write(std::string_view chunk) = 0;
};

// The process-wide libcurl set-up, done once: libcurl.so.4 mapped (see
// curl_library.hpp) and initialised; its failure is what building an HTTP
// client reports.
error::Expected<void, error::HttpClientError> init_http_client();

// Sends the GET and streams a 2xx body into the sink. Failures are
// BrindleError::Network: "Failed to download from '{url}': …" until the
// final response head has arrived, "HTTP {code} {reason} from '{url}'" for a
// status outside 200 to 299, "Failed to read response from '{url}': …"
// while the body is read; {url} is the text as given. When `abandoned` is
// given and becomes true, the transfer stops within about a second (its
// result then matters to no one).
Result<HttpHead> http_get(std::string_view url, std::chrono::nanoseconds timeout, BodySink& sink,
                          const std::atomic<bool>* abandoned = nullptr, ProxyUse proxy = ProxyUse::FromEnvironment);
// The same under the caller's rules; a refused scheme fails as above, with
// "URL scheme '{scheme}' is not allowed (only https)".
Result<HttpHead> http_get(std::string_view url, const TransferRules& rules, BodySink& sink,
                          const std::atomic<bool>* abandoned = nullptr);

// "404 Not Found", "599 <unknown status code>".
std::string status_text(long status);

}  // namespace brindle::utils
