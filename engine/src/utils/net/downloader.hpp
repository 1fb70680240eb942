#pragma once
// The HTTP client of archive and manifest downloads: one GET per call, a
// fixed timeout over the whole exchange, no retry, no cache. Each call runs
// in a fetch helper process of its own (fetch_client.hpp): the engine never
// maps libcurl.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "runtime/asio.hpp"
#include "utils/net/fetch_command.hpp"

namespace brindle::utils {

using Bytes = std::vector<std::uint8_t>;

class Downloader {
 public:
  static constexpr std::chrono::seconds kDefaultTimeout{300};

  // `Downloader::new`: the 300 s timeout. Fails when the fetch helper is
  // nowhere to be found.
  static Result<Downloader> create();
  static Result<Downloader> with_timeout(std::chrono::nanoseconds timeout);

  std::chrono::nanoseconds timeout() const { return client_.timeout; }

  // Each runs its transfer in a fetch helper and takes what it needs of this
  // Downloader when called, so the Downloader may be gone before the task
  // is awaited. A task cancelled while waiting (a timeout around it, an
  // abort) ends its helper, within about a second, before it unwinds.

  // The whole body as it arrived.
  runtime::Task<Result<Bytes>> download_bytes(std::string url) const;
  // The body decoded by the response's charset (UTF-8 when none or unknown).
  runtime::Task<Result<std::string>> download_text(std::string url) const;
  // The same, but a body announced or grown past `max_bytes` stops the
  // transfer: BrindleError::Network with response_too_large's text.
  runtime::Task<Result<std::string>> download_text(std::string url, std::uint64_t max_bytes) const;
  // The body streamed into a temporary file beside `path`, flushed and
  // renamed to `path` once complete: memory stays flat for large archives,
  // and `path` never holds a partial body. Returns the byte count. Network
  // failures are those of download_bytes; a file that cannot be created or
  // written gives BrindleError::Io with the OS error.
  runtime::Task<Result<std::uint64_t>> download_to_file(std::string url, std::filesystem::path path) const;

 private:
  // The client's configuration: a helper is started per call.
  struct Client {
    std::chrono::nanoseconds timeout;
  };
  explicit Downloader(Client client) : client_(client) {}

  Client client_;
};

}  // namespace brindle::utils
