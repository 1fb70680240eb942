#pragma once
// The application context: built once at start-up, before the window
// shell's event loop, and handed to it whole; immutable afterwards.
#include "assets/asset_table.hpp"
#include "config/authority.hpp"
#include "config/configuration.hpp"

namespace brindle::desktop::config {

struct ApplicationContext {
  ApplicationConfig config;
  PackageInfo package;
  WindowIcon window_icon;
  RuntimeAuthority authority;
  const assets::AssetTable* assets = nullptr;
};

// The context of this build: the configuration, its package information,
// the default window icon, the authority made from the resolved capability
// against this user's directories, and the embedded asset table. Fails only
// when a constant does not parse (the development address, a pattern).
Result<ApplicationContext> build_application_context();
// The same with another capability in place of the application's.
Result<ApplicationContext> build_application_context(const ResolvedCapability& capability);

}  // namespace brindle::desktop::config
