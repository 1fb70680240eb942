#pragma once
// The opener, shell and HTTP kinds of the grant: an address goes to the
// desktop's opener (xdg-open), and the page gets no HTTP client of the
// shell's (no address is in the HTTP kind's scope).
#include <string>
#include <string_view>

#include "runtime/task.hpp"
#include "shell/commands.hpp"
#include "shell/result.hpp"

namespace brindle::desktop::shell {

// The program that opens an address in the user's browser or mail client.
inline constexpr std::string_view kOpenerProgram = "xdg-open";

// Starts xdg-open with the address as its one argument (an argument
// vector, never a shell) and returns once it runs; the child is reaped on
// the blocking pool by a task of its own, so that an opener that waits for
// the browser holds no caller.
runtime::Task<ShellResult<void>> open_with_system(std::string address);

// plugin:opener|open_url: the address ("url") to xdg-open.
CommandTable opener_commands();
// plugin:shell|open: the same for its "path".
CommandTable shell_commands();
// plugin:http|fetch: refused for every address, in the authority's words
// (config::url_not_allowed); fetch_send, fetch_read_body and fetch_cancel
// answer that their id is invalid.
CommandTable http_commands();

}  // namespace brindle::desktop::shell
