#pragma once
// The file-system kind's watchers: inotify on the given paths (their
// subdirectories too when recursive, those made later included), read by a
// task of the runtime without holding a thread; changes coalesced for the
// delay after the first and sent to the watching page as "fs-watch"
// {rid, kind, paths}, one event per kind ("create", "modify", "remove",
// "rename"), each path under the first kind it was seen with.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "runtime/task.hpp"
#include "shell/commands.hpp"
#include "shell/resources.hpp"

namespace brindle::desktop::shell {

class PageLink;

struct WatchRequest {
  std::vector<std::string> paths;
  // Each path as the authority judged it (resolved, free of links): what is
  // watched, opened without following a link. A path without one (a call
  // no authority saw) is watched as given.
  std::vector<std::string> judged;
  bool recursive = false;
  std::chrono::milliseconds delay{0};
};

struct WatchState;

class Watcher final : public Resource {
 public:
  explicit Watcher(std::shared_ptr<WatchState> state) : state_(std::move(state)) {}
  // Nothing is sent once this returns.
  void close() override;
  const std::shared_ptr<WatchState>& state() const { return state_; }

 private:
  std::shared_ptr<WatchState> state_;
};

// The watcher's rid, or "<command> <path>: <system error text>" for a path
// that cannot be watched.
runtime::Task<CommandAnswer> start_watch(WatchRequest request, std::shared_ptr<PageLink> page, std::string command);

}  // namespace brindle::desktop::shell
