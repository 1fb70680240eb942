/*
 * Serves the file commands a page calls by name: fs_commands maps each name to a coroutine that
 * reads its arguments, settles which path to open and answers with JSON text or an error message.
 * The file work runs in lambdas on the blocking pool, which hold their own copies of what they
 * use, while watching is handed to start_watch. Open files and line readers live in the page's
 * resource table and are named by a number, the rid, so the command that opens one has to come
 * before those that read, write or seek on it. Paths that an authority judged are opened with
 * every link refused, and commands on an entry itself go through a descriptor of its parent
 * directory.
 */
#include "commands/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/base64.hpp"
#include "commands/fs_watch.hpp"
#include "config/globs.hpp"
#include "error/error.hpp"
#include "error/utf8.hpp"
#include "runtime/runtime.hpp"
#include "shell/command_args.hpp"
#include "shell/page_link.hpp"
#include "shell/resources.hpp"
#include "utils/formats/json_writer.hpp"

namespace brindle::desktop::shell {
namespace {

namespace fs = std::filesystem;

// The commands here pass the path as the caller gave it, not the judged one, so a message can name
// a link while the error came from the file it leads to. The errno value has to be taken before
// any other call, such as close, can change it.
std::string failure(std::string_view command, std::string_view path, int err) {
  return fmt::format(kFsFailure, command, path, error::IoError::from_errno(err).to_string());
}

// The file a command works on: the path the authority judged (resolved,
// free of links), opened without following a link on the way, so that a
// link another process puts there after the judgement fails the call
// (ELOOP) instead of leading elsewhere. A call that no authority saw (the
// shell's own) opens the path as given.
struct Target {
  // Holds the judged path when judged is true and the given path otherwise; open_target and
  // fs_mkdir choose how to open by that flag alone.
  std::string path;
  bool judged = false;
};

// The index is the argument's place among the judged paths: 0 for a single path or a source, 1 for
// the destination of a copy or rename. With no judged path at that place the given one is used and
// marked as not judged.
Target target_of(const CommandCall& call, std::size_t index, const std::string& given) {
  if (index < call.judged_paths.size()) return {call.judged_paths[index], true};
  return {given, false};
}

// Gives the descriptor, or -1 with errno set, in both branches. Close-on-exec is added either way,
// so a child process that runs another program doesn't inherit the file.
int open_target(const Target& target, int flags, unsigned mode) {
  if (!target.judged) return ::open(target.path.c_str(), flags | O_CLOEXEC, mode);
  return open_without_links(target.path, flags, mode);
}

// The directory that holds an entry and the entry's name, for the commands
// that act on the entry itself (a link is removed, renamed or described,
// never followed): the given path's parent as it resolves now, opened
// without links, and only while the entry there still names what was
// judged.
struct Entry {
  // Stays -1 until the parent is open, which tells the destructor that there is nothing to close.
  // The entry owns this descriptor, and a copy would close it twice, so it is passed around by
  // unique_ptr.
  int dir = -1;
  std::string name;
  ~Entry() {
    if (dir >= 0) ::close(dir);
  }
};

// Splits a path into parent and name without resolving the name. For "/home/u/link" the parent
// "/home/u" is resolved and opened, and "link" is kept as written, so a later call on the pair
// reaches the link and not what it leads to. On failure the caller gets an errno value.
error::Expected<std::unique_ptr<Entry>, int> entry_of(const Target& target, const std::string& given) {
  auto entry = std::make_unique<Entry>();
  fs::path written(given);
  // The filename is empty for a path that ends in a slash, such as "dir/", and is ".." for
  // "sub/..". Neither can be handed to a call that removes or renames an entry by name, hence the
  // separate branch.
  std::string name = written.filename().string();
  std::string parent;
  if (name.empty() || name == "." || name == "..") {
    // No link ends such a path: the judged path is the entry.
    fs::path judged(target.path);
    name = judged.filename().string();
    parent = judged.parent_path().string();
  } else {
    // Only the parent is resolved here. Resolving the whole path would follow a link in the last
    // place and lose the entry that the command is about.
    auto resolved = config::resolve_path(written.parent_path().string());
    if (!resolved) return error::unexpected(ENOENT);
    parent = resolved->string();
    if (target.judged) {
      // The full path is resolved again and compared with what was judged. If "/home/u/link" led
      // to "/srv/a" at the judgement and leads to "/srv/b" now, the two differ and the call ends
      // with ELOOP before anything is touched.
      auto now = config::resolve_path((*resolved / name).string());
      if (!now || now->string() != target.path) return error::unexpected(ELOOP);
    }
  }
  // Only a path such as "/" comes here without a name: the root has no parent entry through which
  // it could be removed or renamed.
  if (name.empty()) return error::unexpected(EBUSY);
  // O_PATH gives a handle that serves as the base of fstatat, unlinkat and renameat without
  // needing read permission on the directory. Holding it pins the directory, so renaming the
  // parent afterwards doesn't redirect those calls.
  entry->dir = open_target({parent, target.judged}, O_PATH | O_DIRECTORY, 0);
  if (entry->dir < 0) return error::unexpected(errno);
  entry->name = std::move(name);
  return entry;
}

// Owns the descriptor given to it and closes it once, when the last shared_ptr goes. The calls
// that hold the same file share one file offset, so a read, write or seek moves the position for
// the others too.
class OpenFile final : public Resource {
 public:
  OpenFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // The descriptor goes with the last call that holds the file, never
  // under a call in progress (its number could be given to another file).
  ~OpenFile() override { ::close(fd_); }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

// Owns the stdio stream and, through it, the descriptor. The stream reads ahead into its buffer,
// so its position has to live here from one call to the next for lines to follow each other
// without loss.
class LineReader final : public Resource {
 public:
  LineReader(std::FILE* file, std::string path) : file_(file), path_(std::move(path)) {}
  ~LineReader() override { std::fclose(file_); }

  // The next line without its end ("\n" or "\r\n"); none at the end.
  error::Expected<std::optional<std::string>, int> next() {
    // Two calls may hold the same reader on different pool threads. Under the lock each takes a
    // whole line, and the state of the stream is not looked at between them.
    std::lock_guard lock(mutex_);
    char* line = nullptr;
    std::size_t capacity = 0;
    // getline returns -1 both at the end and on an error, and leaves errno alone at the end.
    // Clearing it first is what tells the two apart; a leftover value would turn a normal end into
    // a failure.
    errno = 0;
    const ssize_t n = ::getline(&line, &capacity, file_);
    if (n < 0) {
      // Taken before free, which may change errno. The buffer has to be freed here as well, since
      // getline can allocate it and then fail.
      const int err = errno;
      std::free(line);
      if (err != 0) return error::unexpected(err);
      return std::optional<std::string>();
    }
    // The length comes from getline and not from strlen, so a line that holds a zero byte keeps
    // what follows it.
    std::string text(line, static_cast<std::size_t>(n));
    std::free(line);
    // The order matters: "ab\r\n" loses "\n" first, which brings "\r" to the end, and becomes
    // "ab". A last line without "\n" is kept whole apart from one closing "\r".
    if (text.ends_with('\n')) text.pop_back();
    if (text.ends_with('\r')) text.pop_back();
    return std::optional<std::string>(utf8_lossy(text));
  }
  const std::string& path() const { return path_; }

 private:
  std::mutex mutex_;
  std::FILE* file_;
  std::string path_;
};

// The nanoseconds count forward from the second, also before 1970: 1 s and 500000000 ns give 1500,
// and -1 s and 500000000 ns give -1000 + 500 = -500. Parts below a millisecond are dropped.
std::int64_t milliseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The stat family shares this one shape. "mode" keeps the type bits, so a regular file with 0644
// gives 0100644, which is 33188. "readonly" means that no write bit is set for owner, group or
// others; it doesn't tell whether this process may write. "isSymlink" can be true only when the
// caller described the entry without following it.
std::string file_info(const struct stat& st) {
  utils::JsonWriter out;
  out.begin_object()
      .field("isFile", S_ISREG(st.st_mode))
      .field("isDirectory", S_ISDIR(st.st_mode))
      .field("isSymlink", S_ISLNK(st.st_mode))
      .field("size", static_cast<std::uint64_t>(st.st_size))
      .field("mtime", milliseconds(st.st_mtim))
      .field("atime", milliseconds(st.st_atim))
      .field("mode", static_cast<std::uint64_t>(st.st_mode))
      .field("uid", static_cast<std::uint64_t>(st.st_uid))
      .field("gid", static_cast<std::uint64_t>(st.st_gid))
      .field("dev", static_cast<std::uint64_t>(st.st_dev))
      .field("ino", static_cast<std::uint64_t>(st.st_ino))
      .field("nlink", static_cast<std::uint64_t>(st.st_nlink))
      .field("readonly", (st.st_mode & 0222) == 0)
      .end_object();
  return out.take();
}

// Each command: its arguments read on the caller's strand, its calls on
// the blocking pool.
template <class F>
runtime::Task<CommandAnswer> on_pool(F work) {
  auto answer = co_await runtime::run_blocking(std::move(work));
  co_return answer;
}

// Leaves name as the checked result, which is why the handlers write *path and *mode afterwards.
// It expands to two statements and uses co_return, so it needs a block around it and works in
// coroutines only.
#define BRINDLE_TRY_ARG(name, expr)                                 \
  auto name = (expr);                                               \
  if (!name) co_return error::unexpected(std::move(name.error()))

// The shared_ptr that comes back keeps the resource alive for the work on the pool, even if the
// page closes the rid in the meantime. A call without a resource table gets the invalid resource
// error.
template <class T>
error::Expected<std::shared_ptr<T>, std::string> resource_of(const CommandCall& call, std::uint64_t rid) {
  auto* table = resources_of(call.origin.page);
  if (table == nullptr) return error::unexpected(invalid_resource(rid));
  return table->get<T>(rid);
}

// mode: masked to the permission bits; applied exactly when given (the
// caller asked for that mode, not for it less the umask).
struct Mode {
  std::optional<unsigned> given;
  unsigned at_creation(unsigned fallback) const { return given.value_or(fallback); }
};

// An absent member leaves given empty, which is not the same as a mode of 0: with it empty the
// fallback applies and no chmod follows.
ArgResult<Mode> mode_of(const CommandArgs& args, std::string_view member) {
  auto mode = args.optional_unsigned(member);
  if (!mode) return error::unexpected(std::move(mode.error()));
  Mode out;
  if (*mode) out.given = static_cast<unsigned>(**mode) & kPermissionBits;
  return out;
}

// Opens with the flags and the mode; the descriptor or errno.
error::Expected<int, int> open_path(const Target& target, int flags, const Mode& mode, unsigned fallback) {
  // The system takes the umask off this mode. With umask 022 the fallback 0666 makes a file of
  // 0644, and so does a given 0666 until the fchmod below sets it to 0666.
  const int fd = open_target(target, flags, mode.at_creation(fallback));
  if (fd < 0) return error::unexpected(errno);
  // This also changes the mode of a file that was there before, since the open doesn't tell
  // whether it made the file.
  if (mode.given && ::fchmod(fd, *mode.given) != 0) {
    const int err = errno;
    ::close(fd);
    return error::unexpected(err);
  }
  return fd;
}

// write may take less than it is given: of 10 bytes it may take 4, and the next turn then offers
// the remaining 6. An interrupted call is tried again, so success means that the full data was
// handed over.
error::Expected<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return error::unexpected(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}


// write_file and write_text_file: the bytes with their options.
runtime::Task<CommandAnswer> write_whole(CommandCall call, bool text) {
  CommandArgs args(call);
  BRINDLE_TRY_ARG(path, args.text("path"));
  BRINDLE_TRY_ARG(data, args.text("data"));
  BRINDLE_TRY_ARG(append, args.flag("options.append", false));
  BRINDLE_TRY_ARG(create, args.flag("options.create", true));
  BRINDLE_TRY_ARG(create_new, args.flag("options.createNew", false));
  BRINDLE_TRY_ARG(mode, mode_of(args, "options.mode"));
  std::string bytes = std::move(*data);
  // Decoding comes before the open, which may empty the file: bad base64 is refused while the old
  // content is still there. Text is written byte for byte as it came.
  if (!text) {
    auto decoded = base64_decode(bytes);
    if (!decoded) co_return error::unexpected(args.invalid("data", kExpectedBase64));
    bytes = std::move(*decoded);
  }
  // Without append the old content is dropped at the open, and with it the writes go to the end.
  int flags = O_WRONLY | (*append ? O_APPEND : O_TRUNC);
  if (*create) flags |= O_CREAT;
  // createNew brings O_CREAT with it, so it works even when create is false. O_EXCL then makes the
  // open fail with EEXIST if the name is taken, in one step with the creation.
  if (*create_new) flags |= O_CREAT | O_EXCL;
  auto work = [command = args.command(), path = *path, target = target_of(call, 0, *path), bytes = std::move(bytes),
               flags, mode = *mode]() -> CommandAnswer {
    auto fd = open_path(target, flags, mode, 0666);
    if (!fd) return error::unexpected(failure(command, path, fd.error()));
    auto written = write_all(*fd, bytes);
    ::close(*fd);
    if (!written) return error::unexpected(failure(command, path, written.error()));
    return std::string("null");
  };
  co_return co_await on_pool(std::move(work));
}

// With follow the file at the end of the path is described, otherwise the entry itself, so a link
// is shown as a link. For a judged target the links were resolved at the judgement, and opening
// that path gives the followed file.
runtime::Task<CommandAnswer> stat_path(CommandCall call, bool follow) {
  CommandArgs args(call);
  BRINDLE_TRY_ARG(path, args.text("path"));
  auto work = [command = args.command(), path = *path, target = target_of(call, 0, *path), follow]() -> CommandAnswer {
    struct stat st {};
    if (follow) {
      // O_PATH is enough for fstat and needs no read permission on the file, so an unreadable file
      // can still be described.
      const int fd = open_target(target, O_PATH, 0);
      if (fd < 0) return error::unexpected(failure(command, path, errno));
      const int done = ::fstat(fd, &st);
      const int err = errno;
      ::close(fd);
      if (done != 0) return error::unexpected(failure(command, path, err));
      return file_info(st);
    }
    auto entry = entry_of(target, path);
    if (!entry) return error::unexpected(failure(command, path, entry.error()));
    if (::fstatat((*entry)->dir, (*entry)->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return error::unexpected(failure(command, path, errno));
    }
    return file_info(st);
  };
  co_return co_await on_pool(std::move(work));
}

struct OpenFlags {
  int flags = 0;
  Mode mode;
};

// Reads the options by hand instead of with BRINDLE_TRY_ARG, since this is a plain function and
// the macro returns with co_return.
ArgResult<OpenFlags> open_flags(const CommandArgs& args) {
  auto read = args.flag("options.read", false);
  if (!read) return error::unexpected(std::move(read.error()));
  auto write = args.flag("options.write", false);
  if (!write) return error::unexpected(std::move(write.error()));
  auto append = args.flag("options.append", false);
  if (!append) return error::unexpected(std::move(append.error()));
  auto truncate = args.flag("options.truncate", false);
  if (!truncate) return error::unexpected(std::move(truncate.error()));
  auto create = args.flag("options.create", false);
  if (!create) return error::unexpected(std::move(create.error()));
  auto create_new = args.flag("options.createNew", false);
  if (!create_new) return error::unexpected(std::move(create_new.error()));
  auto mode = mode_of(args, "options.mode");
  if (!mode) return error::unexpected(std::move(mode.error()));
  // Append counts as writing. Append alone gives O_WRONLY with O_APPEND, read with append gives
  // O_RDWR with O_APPEND, and no option at all gives O_RDONLY.
  const bool writes = *write || *append;
  // No access asked for: reading.
  const bool reads = *read || !writes;
  OpenFlags out;
  out.flags = reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
  if (*append) out.flags |= O_APPEND;
  if (*truncate) out.flags |= O_TRUNC;
  if (*create) out.flags |= O_CREAT;
  if (*create_new) out.flags |= O_CREAT | O_EXCL;
  out.mode = *mode;
  return out;
}

// Serves open and create: with fixed flags the options of the call are not read. The answer is the
// rid under which the page refers to the file later.
runtime::Task<CommandAnswer> open_file(CommandCall call, std::optional<OpenFlags> fixed) {
  CommandArgs args(call);
  BRINDLE_TRY_ARG(path, args.text("path"));
  OpenFlags flags;
  if (fixed) {
    flags = *fixed;
  } else {
    BRINDLE_TRY_ARG(read, open_flags(args));
    flags = *read;
  }
  // Checked before the open, so that a call with nowhere to keep the file doesn't create or empty
  // one first.
  auto* table = resources_of(call.origin.page);
  if (table == nullptr) co_return error::unexpected(fmt::format(kNeedsWebview, args.command()));
  auto page = call.origin.page;
  auto work = [command = args.command(), path = *path, target = target_of(call, 0, *path), flags, page]() -> CommandAnswer {
    auto fd = open_path(target, flags.flags, flags.mode, 0666);
    if (!fd) return error::unexpected(failure(command, path, fd.error()));
    // From here the OpenFile owns the descriptor. It keeps the given path for the messages of
    // later calls, which bring only a rid.
    return std::to_string(page->resources().add(std::make_shared<OpenFile>(*fd, path)));
  };
  co_return co_await on_pool(std::move(work));
}

runtime::Task<CommandAnswer> fs_read(CommandCall call) {
  CommandArgs args(call);
  BRINDLE_TRY_ARG(rid, args.rid());
  BRINDLE_TRY_ARG(len, args.unsigned_number("len"));
  BRINDLE_TRY_ARG(file, resource_of<OpenFile>(call, *rid));
  // The requested length is capped before the buffer is allocated, so a huge number from the page
  // can't claim that much memory. A caller that wants more has to read again.
  auto work = [command = args.command(), file = *file, len = std::min<std::uint64_t>(*len, kMaxReadChunk)]() -> CommandAnswer {
    std::string bytes(static_cast<std::size_t>(len), '\0');
    ssize_t n;
    do {
      n = ::read(file->fd(), bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return error::unexpected(failure(command, file->path(), errno));
    // One read may give less than asked for, so a short answer doesn't mean the end. At the end n
    // is 0 and the answer is an empty string, as it also is for a length of 0.
    bytes.resize(static_cast<std::size_t>(n));
    return utils::json_quote(base64_encode(bytes));
  };
  co_return co_await on_pool(std::move(work));
}

runtime::Task<CommandAnswer> fs_write(CommandCall call) {
  CommandArgs args(call);
  BRINDLE_TRY_ARG(rid, args.rid());
  BRINDLE_TRY_ARG(data, args.text("data"));
  auto bytes = base64_decode(*data);
  if (!bytes) co_return error::unexpected(args.invalid("data", kExpectedBase64));
  BRINDLE_TRY_ARG(file, resource_of<OpenFile>(call, *rid));
  auto work = [command = args.command(), file = *file, bytes = std::move(*bytes)]() -> CommandAnswer {
    auto written = write_all(file->fd(), bytes);
    if (!written) return error::unexpected(failure(command, file->path(), written.error()));
    // write_all has either written everything or failed, so the size of the decoded data is the
    // number of bytes written.
    return std::to_string(bytes.size());
  };
  co_return co_await on_pool(std::move(work));
}

// Answers with the new position counted from the start of the file. In a file of 100 bytes, offset
// -10 from "End" gives 90; a position before the start is refused by lseek with EINVAL.
runtime::Task<CommandAnswer> fs_seek(CommandCall call) {
  CommandArgs args(call);
  BRINDLE_TRY_ARG(rid, args.rid());
  BRINDLE_TRY_ARG(offset, args.integer("offset"));
  BRINDLE_TRY_ARG(whence_name, args.text("whence"));
  int whence = 0;
  if (*whence_name == "Start") {
    whence = SEEK_SET;
  } else if (*whence_name == "Current") {
    whence = SEEK_CUR;
  } else if (*whence_name == "End") {
    whence = SEEK_END;
  } else {
    co_return error::unexpected(args.invalid("whence", kExpectedWhence));
  }
  BRINDLE_TRY_ARG(file, resource_of<OpenFile>(call, *rid));
  auto work = [command = args.command(), file = *file, offset = *offset, whence]() -> CommandAnswer {
    const off_t at = ::lseek(file->fd(), static_cast<off_t>(offset), whence);
    if (at < 0) return error::unexpected(failure(command, file->path(), errno));
    return std::to_string(at);
  };
  co_return co_await on_pool(std::move(work));
}

runtime::Task<CommandAnswer> fs_fstat(CommandCall call) {
  CommandArgs args(call);
  BRINDLE_TRY_ARG(rid, args.rid());
  BRINDLE_TRY_ARG(file, resource_of<OpenFile>(call, *rid));
  auto work = [command = args.command(), file = *file]() -> CommandAnswer {
    struct stat st {};
    // Asks about the open descriptor, so the answer still concerns the same file after its path
    // was renamed or removed.
    if (::fstat(file->fd(), &st) != 0) return error::unexpected(failure(command, file->path(), errno));
    return file_info(st);
  };
  co_return co_await on_pool(std::move(work));
}

runtime::Task<CommandAnswer> fs_ftruncate(CommandCall call) {
  CommandArgs args(call);
  BRINDLE_TRY_ARG(rid, args.rid());
  BRINDLE_TRY_ARG(len, args.optional_unsigned("len"));
  BRINDLE_TRY_ARG(file, resource_of<OpenFile>(call, *rid));
  // Without a length the file is emptied. A length beyond the end makes the file longer, filled
  // with zero bytes, and the file offset stays where it was in both cases.
  auto work = [command = args.command(), file = *file, len = len->value_or(0)]() -> CommandAnswer {
    if (::ftruncate(file->fd(), static_cast<off_t>(len)) != 0) return error::unexpected(failure(command, file->path(), errno));
    return std::string("null");
  };
  co_return co_await on_pool(std::move(work));
}

runtime::Task<CommandAnswer> fs_truncate(CommandCall call) {
  CommandArgs args(call);
  BRINDLE_TRY_ARG(path, args.text("path"));
  BRINDLE_TRY_ARG(len, args.optional_unsigned("len"));
  auto work = [command = args.command(), path = *path, target = target_of(call, 0, *path),
               len = len->value_or(0)]() -> CommandAnswer {
    // No O_CREAT here: a missing file is an error, not a new file of that length.
    const int fd = open_target(target, O_WRONLY, 0);
    if (fd < 0) return error::unexpected(failure(command, path, errno));
    const int done = ::ftruncate(fd, static_cast<off_t>(len));
    const int err = errno;
    ::close(fd);
    if (done != 0) return error::unexpected(failure(command, path, err));
    return std::string("null");
  };
  co_return co_await on_pool(std::move(work));
}

runtime::Task<CommandAnswer> fs_exists(CommandCall call) {
  CommandArgs args(call);
  BRINDLE_TRY_ARG(path, args.text("path"));
  auto work = [command = args.command(), path = *path, target = target_of(call, 0, *path)]() -> CommandAnswer {
    // O_PATH asks nothing of the file itself, so one that can't be read still counts as there.
    const int fd = open_target(target, O_PATH, 0);
    if (fd >= 0) {
      ::close(fd);
      return std::string("true");
    }
    // ENOTDIR means that a part in the middle is a plain file, as in "/a/file/x", so nothing can
    // exist below it. Other errors, such as EACCES on a directory along the way, leave the
    // question open and are reported instead of answered with false.
    if (errno == ENOENT || errno == ENOTDIR) return std::string("false");
    return error::unexpected(failure(command, path, errno));
  };
  co_return co_await on_pool(std::move(work));
}

runtime::Task<CommandAnswer> fs_read_dir(CommandCall call) {
  CommandArgs args(call);
  BRINDLE_TRY_ARG(path, args.text("path"));
  auto work = [command = args.command(), path = *path, target = target_of(call, 0, *path)]() -> CommandAnswer {
    const int fd = open_target(target, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return error::unexpected(failure(command, path, errno));
    // On success the stream takes over the descriptor and closedir closes it; only when fdopendir
    // fails does it have to be closed here.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      const int err = errno;
      ::close(fd);
      return error::unexpected(failure(command, path, err));
    }
    // Hides the outer Entry within this lambda. At most one of the flags is set, and a socket,
    // pipe or device has none.
    struct Entry {
      std::string name;
      bool file = false;
      bool directory = false;
      bool link = false;
    };
    std::vector<Entry> entries;
    while (dirent* found = ::readdir(dir)) {
      std::string_view name = found->d_name;
      if (name == "." || name == "..") continue;
      Entry entry{std::string(name)};
      unsigned char type = found->d_type;
      // Some file systems don't give the type with the name, so it is asked for one entry at a
      // time. If that fails, for instance because the entry has just gone, the entry is listed
      // with no flag set.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(dir), found->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
        }
      }
      entry.file = type == DT_REG;
      entry.directory = type == DT_DIR;
      entry.link = type == DT_LNK;
      entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    // readdir gives no useful order. Names are compared as raw bytes, so "B" comes before "a", and
    // this happens before they are turned into valid UTF-8 for the answer.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    utils::JsonWriter out;
    out.begin_array();
    for (const auto& entry : entries) {
      out.begin_object()
          .field("name", utf8_lossy(entry.name))
          .field("isFile", entry.file)
          .field("isDirectory", entry.directory)
          .field("isSymlink", entry.link)
          .end_object();
    }
    return out.end_array().take();
  };
  co_return co_await on_pool(std::move(work));
}

runtime::Task<CommandAnswer> fs_read_file(CommandCall call, bool text) {
  CommandArgs args(call);
  BRINDLE_TRY_ARG(path, args.text("path"));
  auto work = [command = args.command(), path = *path, target = target_of(call, 0, *path), text]() -> CommandAnswer {
    const int fd = open_target(target, O_RDONLY, 0);
    if (fd < 0) return error::unexpected(failure(command, path, errno));
    // read_whole_descriptor closes the descriptor on success and on failure, so it must not be
    // closed again here.
    auto bytes = read_whole_descriptor(fd);
    if (!bytes) return error::unexpected(whole_file_failure(command, path, bytes.error()));
    // Within the bound the answer still takes a few times the file: a call
    // is answered when that memory is not there, never left waiting.
    try {
      return utils::json_quote(text ? utf8_lossy(*bytes) : base64_encode(*bytes));
    } catch (const std::bad_alloc&) {
      return error::unexpected(failure(command, path, ENOMEM));
    }
  };
  co_return co_await on_pool(std::move(work));
}

runtime::Task<CommandAnswer> fs_read_lines(CommandCall call) {
  CommandArgs args(call);
  BRINDLE_TRY_ARG(path, args.text("path"));
  if (resources_of(call.origin.page) == nullptr) co_return error::unexpected(fmt::format(kNeedsWebview, args.command()));
  auto work = [command = args.command(), path = *path, target = target_of(call, 0, *path),
               page = call.origin.page]() -> CommandAnswer {
    const int fd = open_target(target, O_RDONLY, 0);
    if (fd < 0) return error::unexpected(failure(command, path, errno));
    // The stream takes over the descriptor, and the LineReader that gets the stream closes both
    // with fclose.
    std::FILE* file = ::fdopen(fd, "r");
    if (file == nullptr) {
      const int err = errno;
      ::close(fd);
      return error::unexpected(failure(command, path, err));
    }
    return std::to_string(page->resources().add(std::make_shared<LineReader>(file, path)));
  };
  co_return co_await on_pool(std::move(work));
}

runtime::Task<CommandAnswer> fs_read_lines_next(CommandCall call) {
  CommandArgs args(call);
  BRINDLE_TRY_ARG(rid, args.rid());
  BRINDLE_TRY_ARG(reader, resource_of<LineReader>(call, *rid));
  auto work = [command = args.command(), reader = *reader, rid = *rid, page = call.origin.page]() -> CommandAnswer {
    auto line = reader->next();
    if (!line) return error::unexpected(failure(command, reader->path(), line.error()));
    // An empty line answers with an empty JSON string and the end with null, so the page can tell
    // them apart. An error leaves the reader in the table.
    if (*line) return utils::json_quote(**line);
    // At the end the reader closes itself.
    (void)page->resources().close(rid);
    return std::string("null");
  };
  co_return co_await on_pool(std::move(work));
}

runtime::Task<CommandAnswer> fs_copy_file(CommandCall call) {
  CommandArgs args(call);
  BRINDLE_TRY_ARG(from, args.text("fromPath"));
  BRINDLE_TRY_ARG(to, args.text("toPath"));
  auto work = [command = args.command(), from = *from, to = *to, source = target_of(call, 0, *from),
               destination = target_of(call, 1, *to)]() -> CommandAnswer {
    const int in = open_target(source, O_RDONLY, 0);
    if (in < 0) return error::unexpected(failure(command, from, errno));
    struct stat st {};
    // The mode is read from the open descriptor and so belongs to the very file whose bytes are
    // copied, whatever the path names by now.
    if (::fstat(in, &st) != 0) {
      const int err = errno;
      ::close(in);
      return error::unexpected(failure(command, from, err));
    }
    // The copy keeps the permission bits, never setuid, setgid or sticky.
    Mode mode{static_cast<unsigned>(st.st_mode) & kPermissionBits};
    // Because the mode is given, open_path sets it exactly, without the umask, and does so on a
    // destination that already existed too.
    auto out = open_path(destination, O_WRONLY | O_CREAT | O_TRUNC, mode, 0666);
    if (!out) {
      ::close(in);
      return error::unexpected(failure(command, to, out.error()));
    }
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(in, buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(in);
        ::close(*out);
        return error::unexpected(failure(command, from, err));
      }
      if (auto written = write_all(*out, std::string_view(buffer, static_cast<std::size_t>(n))); !written) {
        ::close(in);
        ::close(*out);
        return error::unexpected(failure(command, to, written.error()));
      }
    }
    ::close(in);
    // Checked because some file systems, network ones above all, report a failed write only when
    // the file is closed.
    if (::close(*out) != 0) return error::unexpected(failure(command, to, errno));
    return std::string("null");
  };
  co_return co_await on_pool(std::move(work));
}

runtime::Task<CommandAnswer> fs_mkdir(CommandCall call) {
  CommandArgs args(call);
  BRINDLE_TRY_ARG(path, args.text("path"));
  BRINDLE_TRY_ARG(recursive, args.flag("options.recursive", false));
  BRINDLE_TRY_ARG(mode, mode_of(args, "options.mode"));
  auto work = [command = args.command(), path = *path, target = target_of(call, 0, *path), recursive = *recursive,
               mode = *mode]() -> CommandAnswer {
    // A call without a judgement takes the path as it stands, links included. With recursive, the
    // directories made on the way get the default mode, and a given mode goes to the last one
    // alone.
    if (!target.judged) {
      if (recursive) {
        std::error_code ec;
        fs::create_directories(path, ec);
        if (ec) return error::unexpected(failure(command, path, ec.value()));
      } else if (::mkdir(path.c_str(), mode.at_creation(0777)) != 0) {
        return error::unexpected(failure(command, path, errno));
      }
      if (mode.given && ::chmod(path.c_str(), *mode.given) != 0) return error::unexpected(failure(command, path, errno));
      return std::string("null");
    }
    // Each directory made in the one before it, none reached through a link.
    const fs::path judged(target.path);
    // The walk starts at the root and holds one descriptor at a time, that of the directory
    // reached so far. An O_PATH descriptor can't be used with fchmod, which is why the mode is set
    // through /proc at the end.
    int dir = open_target({"/", true}, O_PATH | O_DIRECTORY, 0);
    if (dir < 0) return error::unexpected(failure(command, path, errno));
    std::vector<std::string> parts;
    for (const auto& part : judged.relative_path()) parts.push_back(part.string());
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const bool last = i + 1 == parts.size();
      // For "/a/b/c" without recursive, a and b are only opened, so a missing one fails there with
      // ENOENT, and c alone is made. With recursive each of the three is tried.
      if (last || recursive) {
        // EEXIST is expected for parents and, with recursive, for the last part as well; without
        // recursive an existing last part is an error. The given mode goes to the last part only,
        // so a strict one can't block the walk on its way down.
        if (::mkdirat(dir, parts[i].c_str(), last ? mode.at_creation(0777) : 0777) != 0 &&
            (errno != EEXIST || (last && !recursive))) {
          const int err = errno;
          ::close(dir);
          return error::unexpected(failure(command, path, err));
        }
      }
      // Opens relative to dir, which open_without_links can't do. A link put in place of the new
      // directory fails here, and so does an existing plain file that mkdirat had let pass with
      // EEXIST, because of O_DIRECTORY.
      open_how how{};
      how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
      how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
      const int next = static_cast<int>(::syscall(SYS_openat2, dir, parts[i].c_str(), &how, sizeof how));
      const int err = errno;
      ::close(dir);
      if (next < 0) return error::unexpected(failure(command, path, err));
      // The old descriptor is closed by now, so dir again holds the one that the next turn or the
      // final chmod uses.
      dir = next;
    }
    // Through the descriptor: a mode without read or search bits is set too.
    const int changed = mode.given ? ::chmod(fmt::format("/proc/self/fd/{}", dir).c_str(), *mode.given) : 0;
    const int err = errno;
    ::close(dir);
    if (changed != 0) return error::unexpected(failure(command, path, err));
    return std::string("null");
  };
  co_return co_await on_pool(std::move(work));
}

runtime::Task<CommandAnswer> fs_remove(CommandCall call) {
  CommandArgs args(call);
  BRINDLE_TRY_ARG(path, args.text("path"));
  BRINDLE_TRY_ARG(recursive, args.flag("options.recursive", false));
  auto work = [command = args.command(), path = *path, target = target_of(call, 0, *path),
               recursive = *recursive]() -> CommandAnswer {
    auto entry = entry_of(target, path);
    if (!entry) return error::unexpected(failure(command, path, entry.error()));
    const int dir = (*entry)->dir;
    // Points into the entry, which therefore has to stay alive until the last call below.
    const char* name = (*entry)->name.c_str();
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return error::unexpected(failure(command, path, errno));
    // The entry was described without following it, so a link to a directory counts as a link and
    // is unlinked, leaving the directory alone.
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(dir, name, 0) != 0) return error::unexpected(failure(command, path, errno));
    } else if (recursive) {
      // Links inside are removed as links, never followed; the tree is
      // reached through the directory opened without links.
      std::error_code ec;
      fs::remove_all(fmt::format("/proc/self/fd/{}/{}", dir, name), ec);
      // Without recursive the directory has to be empty, otherwise the call below fails with
      // ENOTEMPTY.
      if (ec) return error::unexpected(failure(command, path, ec.value()));
    } else if (::unlinkat(dir, name, AT_REMOVEDIR) != 0) {
      return error::unexpected(failure(command, path, errno));
    }
    return std::string("null");
  };
  co_return co_await on_pool(std::move(work));
}

runtime::Task<CommandAnswer> fs_rename(CommandCall call) {
  CommandArgs args(call);
  BRINDLE_TRY_ARG(from, args.text("oldPath"));
  BRINDLE_TRY_ARG(to, args.text("newPath"));
  auto work = [command = args.command(), from = *from, to = *to, source = target_of(call, 0, *from),
               destination = target_of(call, 1, *to)]() -> CommandAnswer {
    auto old_entry = entry_of(source, from);
    if (!old_entry) return error::unexpected(failure(command, from, old_entry.error()));
    auto new_entry = entry_of(destination, to);
    if (!new_entry) return error::unexpected(failure(command, from, new_entry.error()));
    // Both names are taken relative to open directories, and a link is renamed as a link. An
    // existing destination file is replaced in one step. Between two file systems the call fails
    // with EXDEV; there is no fallback to copy and remove.
    if (::renameat((*old_entry)->dir, (*old_entry)->name.c_str(), (*new_entry)->dir, (*new_entry)->name.c_str()) != 0) {
      return error::unexpected(failure(command, from, errno));
    }
    return std::string("null");
  };
  co_return co_await on_pool(std::move(work));
}

runtime::Task<CommandAnswer> fs_watch(CommandCall call) {
  CommandArgs args(call);
  BRINDLE_TRY_ARG(paths, args.texts("paths"));
  BRINDLE_TRY_ARG(recursive, args.flag("options.recursive", false));
  BRINDLE_TRY_ARG(delay, args.optional_unsigned("options.delayMs"));
  if (!call.origin.page) co_return error::unexpected(fmt::format(kNeedsWebview, args.command()));
  // The judged paths go along with the paths as given, so start_watch has both. A missing delay
  // counts as 0 ms.
  WatchRequest request{std::move(*paths), call.judged_paths, *recursive, std::chrono::milliseconds(delay->value_or(0))};
  auto started = co_await start_watch(std::move(request), call.origin.page, args.command());
  co_return started;
}

runtime::Task<CommandAnswer> fs_unwatch(CommandCall call) {
  CommandArgs args(call);
  BRINDLE_TRY_ARG(rid, args.rid());
  auto* table = resources_of(call.origin.page);
  if (table == nullptr) co_return error::unexpected(invalid_resource(*rid));
  auto closed = table->close_as<Watcher>(*rid);
  if (!closed) co_return error::unexpected(std::move(closed.error()));
  co_return std::string("null");
}

#undef BRINDLE_TRY_ARG

}  // namespace

// Returns the descriptor, or -1 with errno set, as open does. Unlike open, openat2 refuses flags
// it doesn't know or that don't go together with EINVAL, so callers can't rely on odd bits being
// ignored.
int open_without_links(const std::string& path, int flags, unsigned mode) {
  flags |= O_CLOEXEC;
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  // openat2 fails with EINVAL when a mode comes without a creating flag, so the mode is dropped in
  // that case.
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  // Covers every part of the path. O_NOFOLLOW would guard the last part only and let a link in the
  // middle lead elsewhere.
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
}

error::Expected<std::string, int> read_judged_file(const CommandCall& call, std::size_t index, const std::string& given) {
  const int fd = open_target(target_of(call, index, given), O_RDONLY, 0);
  if (fd < 0) return error::unexpected(errno);
  return read_whole_descriptor(fd);
}

// Takes over the descriptor and closes it on each return. A file of exactly kMaxWholeFileBytes is
// accepted, and one byte more gives EFBIG.
error::Expected<std::string, int> read_whole_descriptor(int fd) {
  std::string bytes;
  struct stat st {};
  // The size only serves to refuse early and to reserve memory. If fstat fails or says 0, as it
  // does for many files in /proc, the loop still reads whatever there is.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    if (static_cast<std::uint64_t>(st.st_size) > kMaxWholeFileBytes) {
      ::close(fd);
      return error::unexpected(EFBIG);
    }
    bytes.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return error::unexpected(err);
    }
    // A file that gives more than its size said (one that grows, or of
    // /proc) is held to the same bound.
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxWholeFileBytes) {
      ::close(fd);
      return error::unexpected(EFBIG);
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::string whole_file_failure(std::string_view command, std::string_view path, int err) {
  // EFBIG is how read_whole_descriptor reports the bound, so the message names the limit instead
  // of the system's text for that error.
  if (err == EFBIG) return fmt::format(kFsFailure, command, path, fmt::format(kFileTooLarge, kMaxWholeFileBytes));
  return failure(command, path, err);
}

// Commands that differ in one choice share a coroutine: the small lambdas fix that choice and move
// the call in. The coroutines take the call by value, so it stays alive while they wait for the
// pool.
CommandTable fs_commands() {
  CommandTable table;
  auto add = [&table](std::string_view command, CommandHandler handler) {
    // The key for "stat" is "plugin:fs|stat". Adding a name a second time would replace the first
    // handler without notice.
    table[fmt::format("plugin:fs|{}", command)] = std::move(handler);
  };
  add("exists", fs_exists);
  add("stat", [](CommandCall call) { return stat_path(std::move(call), true); });
  add("lstat", [](CommandCall call) { return stat_path(std::move(call), false); });
  add("fstat", fs_fstat);
  add("open", [](CommandCall call) { return open_file(std::move(call), std::nullopt); });
  add("create", [](CommandCall call) {
    // Opens for reading and writing, and makes the file or empties an existing one. The empty Mode
    // leaves a new file with 0666 less the umask.
    return open_file(std::move(call), OpenFlags{O_RDWR | O_CREAT | O_TRUNC, Mode{}});
  });
  add("read", fs_read);
  add("write", fs_write);
  add("seek", fs_seek);
  add("ftruncate", fs_ftruncate);
  add("truncate", fs_truncate);
  add("read_dir", fs_read_dir);
  add("read_file", [](CommandCall call) { return fs_read_file(std::move(call), false); });
  add("read_text_file", [](CommandCall call) { return fs_read_file(std::move(call), true); });
  add("read_text_file_lines", fs_read_lines);
  add("read_text_file_lines_next", fs_read_lines_next);
  add("write_file", [](CommandCall call) { return write_whole(std::move(call), false); });
  add("write_text_file", [](CommandCall call) { return write_whole(std::move(call), true); });
  add("copy_file", fs_copy_file);
  add("mkdir", fs_mkdir);
  add("remove", fs_remove);
  add("rename", fs_rename);
  add("watch", fs_watch);
  add("unwatch", fs_unwatch);
  return table;
}

}  // namespace brindle::desktop::shell
