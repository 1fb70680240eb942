#pragma once
// The HTTP probe's two texts: the request it sends for a probe URL, and the
// status it reads from what the service answered. The probe speaks HTTP/1.1
// itself on the runtime's reactor: a library client cost a blocking thread
// per probe and, with its TLS and directory-service chain, about a quarter
// of the daemon's memory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "error/expected.hpp"

namespace brindle::reconciler {

inline constexpr std::size_t kMaxResponseHead = 64 * 1024;

// "GET {path and query} HTTP/1.1" with Host and Accept, for a URL of the
// form http://localhost:{port}{endpoint}. Refused, with the reason: any
// other scheme, host or port than the service's (so an endpoint cannot send
// the probe elsewhere), user info, a port that is not a number, a space or a
// control character. The fragment is dropped and "." and ".." segments
// resolved, as a browser would before sending.
error::Expected<std::string, std::string> probe_request(std::string_view url, std::uint16_t port);

// What the bytes received so far say: not enough yet, the status of the
// final response head (interim 1xx heads skipped), or why they are no HTTP
// response.
struct NeedMore {};
struct FinalStatus {
  int code = 0;
};
struct NotHttp {
  std::string why;
};
using HeadReading = std::variant<NeedMore, FinalStatus, NotHttp>;
HeadReading read_response_head(std::string_view received);

}  // namespace brindle::reconciler
