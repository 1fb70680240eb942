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

// The most a whole-file read (read_file, read_text_file, image from_path)
// takes; a larger file is refused before a byte is read (a call holds about
// five times the file while it is encoded and answered).
inline constexpr std::size_t kMaxWholeFileBytes = kMaxReadChunk;
inline constexpr std::string_view kFileTooLarge =
    "the file is larger than {} bytes, the most a whole-file read returns (open it and read it in parts)";

CommandTable fs_commands();

// "<command> <path>: <text>" for a whole-file read that failed with `err`
// (EFBIG: larger than kMaxWholeFileBytes).
std::string whole_file_failure(std::string_view command, std::string_view path, int err);

// `path` opened with `flags` without following any link on the way, as a
// judged path is opened, so that a link put in one of its names after the
// judgement fails (ELOOP); the descriptor, or -1 with errno.
int open_without_links(const std::string& path, int flags, unsigned mode = 0);

// The rest of an open file, which it closes; EFBIG, before reading, for
// one larger than kMaxWholeFileBytes (also one that grows past it).
error::Expected<std::string, int> read_whole_descriptor(int fd);
// The whole file that a call's path `given` names: the path the authority
// judged for it (the call's judged path `index`), opened without following
// a link, else `given` as it is.
error::Expected<std::string, int> read_judged_file(const CommandCall& call, std::size_t index, const std::string& given);

}  // namespace brindle::desktop::shell
