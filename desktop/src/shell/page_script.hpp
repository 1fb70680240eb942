#pragma once
// The shell's one user script. It runs in an isolated script world of its
// own, in the top frame only, on the application's origins: the only place
// the command channel's handler is registered. It gives the page's own
// world, before any page script runs:
//   window.__BRINDLE_SHELL__ = true
//   window.__BRINDLE_INVOKE__(cmd, args, options) -> Promise (JSON answer, or rejection with the error text)
//   window.__BRINDLE_EVENT__(name, payload), with .listen(name, fn) -> unlisten,
//     .registerHandler(fn) -> id (the `handler` of plugin:event|listen),
//     .unregisterHandler(id) and .callHandler(id, {event, id, payload})
// Calls cross between the worlds as DOM events on the top document, which
// no other frame can reach. (WebKitGTK's script messages carry no frame
// and no origin, so the handler itself cannot tell who called.)
#include <string>
#include <string_view>
#include <vector>

namespace brindle::desktop::shell {

inline constexpr std::string_view kShellWorld = "brindle-shell";
// The channel's handler, registered in the shell's world only.
inline constexpr std::string_view kShellChannel = "brindle_shell";
// A handler in the page's world, reachable from every frame of every page:
// it refuses every call. (A script message does not say its world, so the
// two handlers need names of their own.)
inline constexpr std::string_view kPageChannel = "brindle";

// The page's alert and confirm in the top frame put `dialog_mark`
// before their message: WebKitGTK's script dialogs say neither frame nor
// origin, so the mark is how the shell knows the application's own top
// frame asked.
// The script for these origins ("brindle://localhost", ...).
std::string page_script(const std::vector<std::string>& origins, std::string_view dialog_mark);

}  // namespace brindle::desktop::shell
