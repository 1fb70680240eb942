/*
 * Turns each download into a FetchCommand, has run_fetch carry it out, and shapes the reply into
 * raw bytes, decoded text or a byte count. The public methods are plain functions that copy the
 * timeout and move their arguments into a free coroutine. That coroutine's frame owns all it
 * needs, so nothing refers back to the Downloader while the task waits.
 */
#include "utils/net/downloader.hpp"

#include <algorithm>

#include "utils/net/fetch_client.hpp"
#include "utils/text/charset.hpp"

namespace brindle::utils {
namespace {

constexpr std::string_view kClientBuildFailed = "Failed to create HTTP network client";

std::chrono::milliseconds helper_timeout(std::chrono::nanoseconds timeout) {
  // Rounds up, so a short positive timeout never becomes zero: 1 ns gives 1 ms and 1.5 ms gives 2
  // ms. A negative timeout is raised to zero first.
  return std::chrono::ceil<std::chrono::milliseconds>(std::max(timeout, std::chrono::nanoseconds::zero()));
}

FetchCommand body_command(std::string url, std::chrono::nanoseconds timeout, std::optional<std::uint64_t> max_bytes) {
  FetchCommand command;
  command.mode = FetchMode::Body;
  command.url = std::move(url);
  command.timeout = helper_timeout(timeout);
  // Without a value the body has no size limit; with one, run_fetch also checks the total before
  // appending each piece.
  command.max_bytes = max_bytes;
  return command;
}

// Each transfer runs in a fetch helper of its own: the engine never maps
// libcurl. A cancelled wait ends the helper, so no transfer outlives it.
runtime::Task<Result<Bytes>> fetch_bytes(std::string url, std::chrono::nanoseconds timeout) {
  auto fetched = co_await run_fetch(body_command(std::move(url), timeout, std::nullopt));
  // The failure's stage is dropped here; callers get only the error itself.
  if (!fetched) co_return unexpected(std::move(fetched).error().error);
  co_return Bytes(fetched->body.begin(), fetched->body.end());
}

runtime::Task<Result<std::string>> fetch_text(std::string url, std::chrono::nanoseconds timeout,
                                              std::optional<std::uint64_t> max_bytes) {
  auto fetched = co_await run_fetch(body_command(std::move(url), timeout, max_bytes));
  if (!fetched) co_return unexpected(std::move(fetched).error().error);
  // A view into `fetched`, which must stay alive and unmoved until the decoding below is done.
  std::optional<std::string_view> content_type;
  if (fetched->content_type) content_type = *fetched->content_type;
  co_return decode_body_text(fetched->body, content_type);
}

runtime::Task<Result<std::uint64_t>> fetch_to_file(std::string url, std::filesystem::path path,
                                                   std::chrono::nanoseconds timeout) {
  FetchCommand command;
  command.mode = FetchMode::File;
  command.url = std::move(url);
  command.path = std::move(path);
  command.timeout = helper_timeout(timeout);
  auto fetched = co_await run_fetch(std::move(command));
  if (!fetched) co_return unexpected(std::move(fetched).error().error);
  co_return fetched->written;
}

}  // namespace

Result<Downloader> Downloader::create() { return with_timeout(kDefaultTimeout); }

Result<Downloader> Downloader::with_timeout(std::chrono::nanoseconds timeout) {
  // Only an early check: the path found is not kept, and run_fetch looks for the program again on
  // each download, so a later call can still fail for want of it.
  auto program = find_fetch_program();
  if (!program) return unexpected(error::with_context(kClientBuildFailed, program.error()));
  return Downloader(Client{timeout});
}

runtime::Task<Result<Bytes>> Downloader::download_bytes(std::string url) const {
  return fetch_bytes(std::move(url), client_.timeout);
}

runtime::Task<Result<std::string>> Downloader::download_text(std::string url) const {
  return fetch_text(std::move(url), client_.timeout, std::nullopt);
}

runtime::Task<Result<std::string>> Downloader::download_text(std::string url, std::uint64_t max_bytes) const {
  return fetch_text(std::move(url), client_.timeout, max_bytes);
}

runtime::Task<Result<std::uint64_t>> Downloader::download_to_file(std::string url, std::filesystem::path path) const {
  return fetch_to_file(std::move(url), std::move(path), client_.timeout);
}

}  // namespace brindle::utils
