#pragma once
// What the tray needs of the application: the mode it is built for, the
// embedded engine's and API's part of the hand-over to the daemon, the
// restart and the update check.
#include "tray/tray.hpp"

namespace brindle::desktop::app {

tray::TrayApplication tray_application();

}  // namespace brindle::desktop::app
