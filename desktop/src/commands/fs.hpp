#pragma once
// The file-system kind: POSIX calls on the blocking pool, open files and
// line readers as resources of the calling web view, and watchers over
// inotify whose changes go to their page as "fs-watch" events. Every path
// has passed the authority's scope before a command runs; calls on a
// resource id were checked when it was opened.
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "shell/commands.hpp"

namespace brindle::desktop::shell {

// "<command> <path>: <system error text>".
inline constexpr std::string_view kFsFailure = "{} {}: {}";
// The event a watcher's changes arrive as: {rid, kind, paths}.
inline constexpr std::string_view kFsWatchEvent = "fs-watch";
inline constexpr std::string_view kExpectedWhence = "expected one of Start, Current, End";
inline constexpr std::string_view kExpectedBase64 = "expected Base64";
// Permission bits only: a page never sets setuid, setgid or sticky.
inline constexpr unsigned kPermissionBits = 0777;
// The most one read call returns, whatever length the page asks.
inline constexpr std::size_t kMaxReadChunk = 16 * 1024 * 1024;

CommandTable fs_commands();

// The rest of an open file, which it closes.
error::Expected<std::string, int> read_whole_descriptor(int fd);
// The whole file that a call's path `given` names: the path the authority
// judged for it (the call's judged path `index`), opened without following
// a link, else `given` as it is.
error::Expected<std::string, int> read_judged_file(const CommandCall& call, std::size_t index, const std::string& given);

}  // namespace brindle::desktop::shell
