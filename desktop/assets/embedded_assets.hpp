#pragma once
// The asset table of this build: desktop/ui's build output, generated when
// the program is built (target brindle_desktop_embedded_assets).
#include "assets/asset_table.hpp"

namespace brindle::desktop::assets {

const AssetTable& embedded_assets();

}  // namespace brindle::desktop::assets
