/*
 * Keeps shared objects under ids that count up from 1, with one mutex over the map and the
 * counter. Closing takes an object out of the map under the lock and calls its close() afterwards,
 * so of two calls for the same id only the first closes it and the second gets the invalid-id
 * text.
 */
#include "shell/resources.hpp"

#include <fmt/format.h>

#include <vector>

#include "shell/page_link.hpp"

namespace brindle::desktop::shell {

std::string invalid_resource(std::uint64_t rid) { return fmt::format(kInvalidResource, rid); }

std::uint64_t ResourceTable::add(std::shared_ptr<Resource> resource) {
  std::lock_guard lock(mutex_);
  const auto rid = next_++;
  open_.emplace(rid, std::move(resource));
  return rid;
}

std::shared_ptr<Resource> ResourceTable::find(std::uint64_t rid) const {
  std::lock_guard lock(mutex_);
  auto it = open_.find(rid);
  return it == open_.end() ? nullptr : it->second;
}

error::Expected<void, std::string> ResourceTable::close(std::uint64_t rid) {
  std::shared_ptr<Resource> closing;
  {
    std::lock_guard lock(mutex_);
    auto it = open_.find(rid);
    if (it == open_.end()) return error::unexpected(invalid_resource(rid));
    closing = std::move(it->second);
    open_.erase(it);
  }
  // Outside the lock: closing a watcher waits for its reader.
  closing->close();
  return {};
}

void ResourceTable::close_all() {
  // Swapping leaves the table empty and usable, and close() can then call back into it without a
  // deadlock.
  std::map<std::uint64_t, std::shared_ptr<Resource>> closing;
  {
    std::lock_guard lock(mutex_);
    closing.swap(open_);
  }
  for (auto& [rid, resource] : closing) resource->close();
}

std::size_t ResourceTable::size() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

}  // namespace brindle::desktop::shell
