/*
 * Defines a task that completes at once and leaves the window alone.
 */
#include "lib/close_confirmation.hpp"

namespace brindle::desktop::lib {

runtime::Task<void> close_confirmation(shell::WindowHandle) { co_return; }

}  // namespace brindle::desktop::lib
