#pragma once
// The window shell's own plug-in: the single-instance guard. The plug-ins
// of the page's command kinds are in commands/plugins.hpp, the developer
// tools' in app/devtools_wiring.hpp.
#include <functional>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace brindle::desktop::shell {

// Called on the main thread when the user starts the application again.
// The second start's arguments and working directory are not passed on
// (what a peer sends is ignored), so both arrive empty.
using SecondInstanceCallback =
    std::function<void(const AppHandle& app, std::vector<std::string> args, std::string working_dir)>;

Plugin single_instance_plugin(SecondInstanceCallback callback);

}  // namespace brindle::desktop::shell
