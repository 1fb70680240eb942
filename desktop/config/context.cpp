/*
 * Builds the context from the build's constants and the process's environment, and returns the
 * first error met. The development address and the update endpoints are checked first, then the
 * package information is made, then the authority over the directories named after the
 * configuration's identifier.
 */
#include "config/context.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "assets/embedded_assets.hpp"

namespace brindle::desktop::config {
namespace {

// An absolute address of one of these schemes with a host.
Result<void> check_address(std::string_view what, std::string_view address, std::initializer_list<std::string_view> schemes) {
  // The absolute-URI grammar has no fragment, so an address with "#" is refused. The scheme is
  // compared as written: "HTTPS" does not match "https".
  auto url = boost::urls::parse_absolute_uri(address);
  bool scheme_ok = url && std::find(schemes.begin(), schemes.end(), url->scheme()) != schemes.end();
  if (!url || !scheme_ok || url->encoded_host().empty()) {
    return unexpected(BrindleError::configuration(fmt::format("the {} '{}' does not parse", what, address)));
  }
  return {};
}

}  // namespace

Result<ApplicationContext> build_application_context() { return build_application_context(resolved_capability()); }

Result<ApplicationContext> build_application_context(const ResolvedCapability& capability) {
  const ApplicationConfig& config = application_config();
  if (auto ok = check_address("development address", config.development.dev_url, {"http", "https"}); !ok) {
    return unexpected(ok.error());
  }
  for (const auto& endpoint : config.updater.endpoints) {
    if (auto ok = check_address("update endpoint", endpoint, {"https"}); !ok) return unexpected(ok.error());
  }
  auto package = package_info(config);
  if (!package) return unexpected(package.error());
  auto authority = RuntimeAuthority::create(capability, BaseDirectories::from_environment(config.identifier));
  if (!authority) return unexpected(authority.error());
  // The configuration is copied, but the asset table is held by address, so it must outlive the
  // context.
  return ApplicationContext{config, std::move(*package), default_window_icon(), std::move(*authority),
                            &assets::embedded_assets()};
}

}  // namespace brindle::desktop::config
