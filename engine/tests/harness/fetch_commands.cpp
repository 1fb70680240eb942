// fetch URL [--timeout D] [--text]: one download, its body on stdout as it
// arrived (or decoded, with --text), byte for byte with no line break added.
// manifest load-url URL: the manifest loader on a URL.
#include <cstdio>
#include <memory>
#include <string>

#include "harness.hpp"
#include "manifest/manifest.hpp"
#include "runtime/runtime.hpp"
#include "utils/net/downloader.hpp"
#include "utils/text/duration.hpp"

namespace brindle::harness {
namespace fetch_commands {
namespace {

// The body is the result itself: not JSON, since it need not be text.
[[noreturn]] void print_body(std::string_view body) {
  std::fwrite(body.data(), 1, body.size(), stdout);
  std::fflush(stdout);
  std::_Exit(0);
}

template <class T>
T outcome(runtime::JoinResult<Result<T>> joined) {
  if (!joined) fail(joined.error().to_string());
  if (!*joined) fail(joined->error().to_string());
  return std::move(**joined);
}

struct FetchOptions {
  std::string url;
  std::string timeout;
  bool text = false;
};

const bool registered = add_commands([](CLI::App& app) {
  auto options = std::make_shared<FetchOptions>();
  auto* fetch = app.add_subcommand("fetch", "download a URL and print its body");
  fetch->add_option("URL", options->url)->required();
  fetch->add_option("--timeout", options->timeout, "request timeout as a duration text (default 300s)");
  fetch->add_flag("--text", options->text, "decode the body by its charset");
  fetch->callback([options] {
    auto downloader = utils::Downloader::create();
    if (!options->timeout.empty()) {
      auto timeout = utils::parse_duration(options->timeout);
      if (!timeout) fail(timeout.error().to_string());
      downloader = utils::Downloader::with_timeout(*timeout);
    }
    if (!downloader) fail(downloader.error().to_string());
    runtime::Runtime rt;
    if (options->text) {
      std::string text = outcome(rt.block_on(downloader->download_text(options->url)));
      print_body(text);
    }
    utils::Bytes body = outcome(rt.block_on(downloader->download_bytes(options->url)));
    print_body(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  });

  auto& group = command_group(app, "manifest", "manifest loading and transforms");
  auto url = std::make_shared<std::string>();
  auto* load = group.add_subcommand("load-url", "load, name and validate a manifest from an HTTP or HTTPS URL");
  load->add_option("URL", *url)->required();
  load->callback([url] {
    runtime::Runtime rt;
    manifest::Manifest m = outcome(rt.block_on(manifest::Manifest::from_url(*url)));
    succeed(m.to_json());
  });
});

}  // namespace
}  // namespace fetch_commands
}  // namespace brindle::harness
