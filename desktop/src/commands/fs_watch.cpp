#include "commands/fs_watch.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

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

namespace fs = std::filesystem;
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

  // Owned here until the reading task takes it.
  int fd = -1;
  bool recursive = false;
  std::chrono::milliseconds delay{0};
  std::weak_ptr<PageLink> page;
  std::uint64_t rid = 0;

  std::mutex mutex;
  bool closed = false;  // under mutex
  std::optional<runtime::TaskHandle<void>> task;
  std::map<int, std::string> watched;  // descriptor -> path, the reading task's

  // A path and, when recursive, the directories below it; errno of the first.
  int add(const std::string& path, bool top) {
    const int wd = ::inotify_add_watch(fd, path.c_str(), kWatchMask);
    if (wd < 0) return top ? errno : 0;
    watched[wd] = path;
    if (!recursive) return 0;
    std::error_code ec;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
    for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        const int sub = ::inotify_add_watch(fd, it->path().c_str(), kWatchMask);
        if (sub >= 0) watched[sub] = it->path().string();
      }
    }
    return 0;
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
        std::string path = dir->second;
        if (event->len > 0) path += "/" + std::string(event->name);
        if (event->mask & IN_IGNORED) {
          watched.erase(dir);
          continue;
        }
        if (recursive && (event->mask & IN_CREATE) && (event->mask & IN_ISDIR)) (void)add(path, false);
        if (auto kind = kind_of(event->mask)) changes.emplace(path, *kind);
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
  auto setup = [state, paths = request.paths, command]() -> CommandAnswer {
    state->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (state->fd < 0) return error::unexpected(fmt::format(kFsFailure, command, paths.empty() ? "" : paths.front(),
                                                            error::IoError::from_errno(errno).to_string()));
    for (const auto& path : paths) {
      if (int err = state->add(path, true); err != 0) {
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
