#include "manifest/manifest.hpp"

#include "utils/net/downloader.hpp"
#include "utils/net/redact.hpp"
#include "utils/text/duration.hpp"
#include "utils/log/log.hpp"

namespace brindle::manifest {
namespace {

constexpr std::string_view kTarget = "brindle::manifest::manifest";
constexpr std::string_view kNotHttpUrl = "URL must start with http:// or https://";
constexpr std::chrono::seconds kUrlTimeout{3};

}  // namespace

runtime::Task<Result<Manifest>> Manifest::from_url_with_timeout(std::string url, std::chrono::nanoseconds timeout) {
  log::info(kTarget, "Loading manifest from URL: {} (timeout: {})", utils::redact_url(url),
            utils::format_duration(timeout));
  // Exact and case-sensitive on purpose: the Downloader itself would also
  // take "HTTP://".
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    co_return unexpected(BrindleError::configuration(std::string(kNotHttpUrl)));
  }
  auto downloader = utils::Downloader::with_timeout(timeout);
  if (!downloader) co_return unexpected(std::move(downloader).error());
  auto download = downloader->download_text(url);
  Result<std::string> text = co_await std::move(download);
  if (!text) co_return unexpected(std::move(text).error());
  Result<Manifest> manifest = from_string(*text);
  if (!manifest) co_return manifest;
  manifest->source = std::move(url);
  co_return manifest;
}

runtime::Task<Result<Manifest>> Manifest::from_url(std::string url) {
  return from_url_with_timeout(std::move(url), kUrlTimeout);
}

}  // namespace brindle::manifest
