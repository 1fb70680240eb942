#pragma once
// The kinds built into the window shell that this layer answers itself:
// path, application, events and resources.
#include <filesystem>
#include <memory>

#include "shell/app.hpp"
#include "shell/commands.hpp"
#include "shell/event_bus.hpp"

namespace brindle::desktop::shell {

CommandTable core_kind_commands(const ShellContext& context, const std::filesystem::path& resource_dir,
                                std::shared_ptr<EventBus> events);

}  // namespace brindle::desktop::shell
