#pragma once
// The event kind: listen, unlisten, emit and emit_to over the event layer.
#include <memory>

#include "shell/commands.hpp"
#include "shell/event_bus.hpp"

namespace brindle::desktop::shell {

CommandTable event_commands(std::shared_ptr<EventBus> bus);

}  // namespace brindle::desktop::shell
