#include "commands/fs_watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <fmt/format.h>

#include "commands/fs.hpp"
#include "error/error.hpp"
#include "error/utf8.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "shell/page_link.hpp"
#include "utils/formats/json_writer.hpp"

namespace brindle::desktop::shell {

namespace asio = runtime::asio;

namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE | IN_DELETE_SELF |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF;

// In the order the events of one batch are sent.
enum class ChangeKind { Create, Modify, Remove, Rename };
constexpr std::string_view kChangeNames[] = {"create", "modify", "remove", "rename"};

std::optional<ChangeKind> kind_of(std::uint32_t mask) {
  if (mask & IN_CREATE) return ChangeKind::Create;
  if (mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) return ChangeKind::Rename;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) return ChangeKind::Remove;
  if (mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE)) return ChangeKind::Modify;
  return std::nullopt;
}

}  // namespace

struct WatchState {
  ~WatchState() {
    if (fd >= 0) ::close(fd);
  }

  // Owned here until the reading task takes it; `inotify` names it for as
  // long as the watch lives, so that directories made later are added too.
  int fd = -1;
  int inotify = -1;
  bool recursive = false;
  std::chrono::milliseconds delay{0};
  std::weak_ptr<PageLink> page;
  std::uint64_t rid = 0;

  std::mutex mutex;
  bool closed = false;  // under mutex
  std::optional<runtime::TaskHandle<void>> task;
  // The reading task's: each watched directory as the page names it (the
  // events' paths) and as it was reached, free of links.
  struct Watched {
    std::string shown;
    std::string real;
  };
  std::map<int, Watched> watched;

  // What `opened` holds, watched through its descriptor: the watch is on
  // what was opened, never on a link that another process puts in one of
  // its names meanwhile. errno, or 0.
  int watch_opened(int opened, const std::string& shown, const std::string& real) {
    const int wd = ::inotify_add_watch(inotify, fmt::format("/proc/self/fd/{}", opened).c_str(), kWatchMask);
    if (wd < 0) return errno;
    watched[wd] = {shown, real};
    return 0;
  }

  // A path as judged (resolved, free of links), opened without following
  // one, and when recursive the directories below it; errno of the path.
  int add(const std::string& shown, const std::string& real, bool judged) {
    const int opened = judged ? open_without_links(real, O_PATH) : ::open(real.c_str(), O_PATH | O_CLOEXEC);
    if (opened < 0) return errno;
    int err = watch_opened(opened, shown, real);
    ::close(opened);
    if (err == 0 && recursive) add_below(shown, real, judged);
    return err;
  }

  // The directories below `real`, as walk finds them.
  void add_below(const std::string& shown, const std::string& real, bool judged) {
    const int flags = O_RDONLY | O_DIRECTORY;
    const int dir_fd = judged ? open_without_links(real, flags) : ::open(real.c_str(), flags | O_CLOEXEC);
    if (dir_fd >= 0) walk(dir_fd, shown, real, nullptr);
  }

  // The directories below the one `dir_fd` holds (taken), each opened from
  // the one above it by its name alone, never through a link, and watched;
  // the entries met are `found` when given (in a directory made after the
  // watch began: what was made in it before its own watch was added).
  void walk(int dir_fd, const std::string& shown, const std::string& real, std::map<std::string, ChangeKind>* found) {
    DIR* dir = ::fdopendir(dir_fd);
    if (dir == nullptr) {
      ::close(dir_fd);
      return;
    }
    std::vector<std::string> subdirectories;
    while (dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (found != nullptr) found->emplace(shown + "/" + std::string(name), ChangeKind::Create);
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) type = DT_DIR;
      }
      if (type == DT_DIR) subdirectories.emplace_back(name);
    }
    for (const auto& name : subdirectories) {
      const int sub = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      if (watch_opened(sub, shown + "/" + name, real + "/" + name) != 0) {
        ::close(sub);
        continue;
      }
      walk(sub, shown + "/" + name, real + "/" + name, found);
    }
    ::closedir(dir);
  }

  // A directory made (or moved in) below a recursive watch: opened from the
  // directory that the event came from, by name, never through a link.
  void add_made_later(int parent_wd, const char* name, const std::string& shown, const std::string& real,
                      std::map<std::string, ChangeKind>& changes) {
    const int parent_fd = open_without_links(watched.at(parent_wd).real, O_PATH | O_DIRECTORY);
    if (parent_fd < 0) return;
    const int sub = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(parent_fd);
    if (sub < 0) return;
    if (watch_opened(sub, shown, real) != 0) {
      ::close(sub);
      return;
    }
    walk(sub, shown, real, &changes);
  }

  // Reads every event waiting on the descriptor into `changes`.
  void drain(int from, std::map<std::string, ChangeKind>& changes) {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(from, buffer, sizeof buffer);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        auto dir = watched.find(event->wd);
        if (dir == watched.end()) continue;
        std::string path = dir->second.shown;
        std::string real = dir->second.real;
        if (event->len > 0) {
          path += "/" + std::string(event->name);
          real += "/" + std::string(event->name);
        }
        if (event->mask & IN_IGNORED) {
          watched.erase(dir);
          continue;
        }
        if (auto kind = kind_of(event->mask)) changes.emplace(path, *kind);
        if (recursive && (event->mask & (IN_CREATE | IN_MOVED_TO)) && (event->mask & IN_ISDIR) && event->len > 0) {
          add_made_later(dir->first, event->name, path, real, changes);
        }
      }
    }
  }

  void send(const std::map<std::string, ChangeKind>& changes) {
    auto link = page.lock();
    if (!link) return;
    std::map<ChangeKind, std::vector<std::string>> by_kind;
    for (const auto& [path, kind] : changes) by_kind[kind].push_back(path);
    std::lock_guard lock(mutex);
    // Checked under the lock that close() takes: nothing goes out after it.
    if (closed) return;
    for (const auto& [kind, paths] : by_kind) {
      utils::JsonWriter payload;
      payload.begin_object().field("rid", rid).field("kind", kChangeNames[static_cast<int>(kind)]).key("paths").begin_array();
      for (const auto& path : paths) payload.string(utf8_lossy(path));
      payload.end_array().end_object();
      link->send_event(std::string(kFsWatchEvent), payload.take());
    }
  }

  bool is_closed() {
    std::lock_guard lock(mutex);
    return closed;
  }
};

namespace {

runtime::Task<void> read_changes(std::shared_ptr<WatchState> state) {
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor stream(executor, state->fd);
  // The stream owns it now; `inotify` still names it for the watches added later.
  state->fd = -1;
  for (;;) {
    auto [waited] = co_await stream.async_wait(asio::posix::stream_descriptor::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
    if (waited || state->is_closed()) co_return;
    std::map<std::string, ChangeKind> changes;
    state->drain(stream.native_handle(), changes);
    if (state->delay.count() > 0) {
      co_await runtime::sleep_for(state->delay);
      if (state->is_closed()) co_return;
      state->drain(stream.native_handle(), changes);
    }
    if (!changes.empty()) state->send(changes);
  }
}

}  // namespace

void Watcher::close() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  if (state_->task) state_->task->abort();
}

runtime::Task<CommandAnswer> start_watch(WatchRequest request, std::shared_ptr<PageLink> page, std::string command) {
  auto state = std::make_shared<WatchState>();
  state->recursive = request.recursive;
  state->delay = request.delay;
  state->page = page;
  auto setup = [state, paths = request.paths, judged = request.judged, command]() -> CommandAnswer {
    state->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    state->inotify = state->fd;
    if (state->fd < 0) return error::unexpected(fmt::format(kFsFailure, command, paths.empty() ? "" : paths.front(),
                                                            error::IoError::from_errno(errno).to_string()));
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const auto& path = paths[i];
      const bool is_judged = i < judged.size();
      if (int err = state->add(path, is_judged ? judged[i] : path, is_judged); err != 0) {
        return error::unexpected(fmt::format(kFsFailure, command, path, error::IoError::from_errno(err).to_string()));
      }
    }
    return std::string();
  };
  auto ready = co_await runtime::run_blocking(setup);
  if (!ready) co_return ready;
  auto watcher = std::make_shared<Watcher>(state);
  state->rid = page->resources().add(watcher);
  auto executor = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(state->mutex);
    // Closed already (a reload between the add and here): nothing to read.
    if (!state->closed) state->task = runtime::spawn(executor, read_changes(state));
  }
  co_return std::to_string(state->rid);
}

}  // namespace brindle::desktop::shell
