#include "assets/embedded_assets.hpp"

namespace brindle::desktop::assets {

// Generated from desktop/ui's build output when the program is built.
std::span<const AssetEntry> embedded_entries();

const AssetTable& embedded_assets() {
  static const AssetTable table(embedded_entries());
  return table;
}

}  // namespace brindle::desktop::assets
