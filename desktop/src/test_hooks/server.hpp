#pragma once
// The hooks of the test program brindle-desktop-test (never of the product,
// brindle-desktop), set up from the environment. None acts without
// BRINDLE_TEST_HOOK_DIR, and none when that is not a directory (not a link)
// of this user with mode 0700: then one line (kHooksOff) says so.
//   BRINDLE_TEST_HOOK_DIR   records as JSON lines (never written through a link): events.jsonl (events
//                           sent), hooks.jsonl (the setup step's states and
//                           hooks, the context thread's stack),
//                           window_events.jsonl, dialogs.jsonl (answered
//                           from the lines of dialog-answers: "yes", "ok",
//                           "no" for a message, a path or "cancel" for a
//                           file chooser, any line for print), log.jsonl
//                           (the collector's records); and control.sock
//                           (0600; a peer of another user gets
//                           kPeerNotThisUser), which takes one JSON request
//                           a connection:
//     {"op":"eval","body":"return document.title"}   an async function body in the page
//     {"op":"state"}                                   the window's and web view's settings, the resource
//                                                      directory, the arguments kept for the restart
//     {"op":"drop","uris":["file:///etc/hostname"]}    files dropped onto the window
//     {"op":"load_foreign","html":"...","base_uri":"http://foreign.invalid/"}
//     {"op":"emit","event":"name","payload":<json>}
//     {"op":"log_level","level":"warn"}
//     {"op":"log","level":"info","target":"t","message":"m","fields":{"k":"v"}}
//     {"op":"update_check"}                            the interactive update check, started
//     {"op":"ask","title":"t","message":"m","buttons":"ok|yes_no"}
//                                                      a dialog from a task; answers true or false
//     {"op":"task"}                                    answered from a runtime task
//     {"op":"spawn_child","argv":["sleep","60"]}       a child never reaped by this image (its PID)
//   BRINDLE_TEST_NO_STARTUP=1  the start-up hook stays empty
//   BRINDLE_TEST_INJECT=context-build,thread-start,tray-build
//   BRINDLE_TEST_RESOURCE_DIR  the resource directory in the program's place

#include <string_view>

namespace brindle::desktop::shell {

inline constexpr std::string_view kHooksOff = "test hooks off: {} is not a directory of this user with mode 0700";
inline constexpr std::string_view kPeerNotThisUser = "the peer is not this user";

void install_test_hooks_from_environment();

}  // namespace brindle::desktop::shell
