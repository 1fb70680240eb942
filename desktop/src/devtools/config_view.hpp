#pragma once
// The application's configuration and grant as the inspector shows them.
#include <cstdint>
#include <map>
#include <string>

#include "config/capability.hpp"
#include "config/configuration.hpp"

namespace brindle::desktop::devtools {

// The whole record as one JSON object: members named and ordered as the
// record's fields, an unset optional as null, the updater's public key
// included (it is public).
std::string configuration_json(const config::ApplicationConfig& config);

// Allowed commands counted by kind: "plugin:fs|read_file" counts for "fs".
std::map<std::string, std::uint32_t> granted_commands_by_kind(const config::ResolvedCapability& capability);

}  // namespace brindle::desktop::devtools
