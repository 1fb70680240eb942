#pragma once
// The objects that outlive a call (open files, line readers, watchers),
// one table per web view under integer ids. A closed id is never given
// again, so a stale id cannot reach a newer object.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "error/expected.hpp"
#include "shell/commands.hpp"

namespace brindle::desktop::shell {

// "resource id <rid> is invalid".
inline constexpr std::string_view kInvalidResource = "resource id {} is invalid";
std::string invalid_resource(std::uint64_t rid);

class Resource {
 public:
  virtual ~Resource() = default;
  // Called once as the table lets it go (the object itself may live on
  // while a call still holds it).
  virtual void close() {}
};

class ResourceTable {
 public:
  ResourceTable() = default;
  ResourceTable(const ResourceTable&) = delete;
  ResourceTable& operator=(const ResourceTable&) = delete;
  ~ResourceTable() { close_all(); }

  std::uint64_t add(std::shared_ptr<Resource> resource);
  // The resource of that id when it is of type T.
  template <class T>
  error::Expected<std::shared_ptr<T>, std::string> get(std::uint64_t rid) const {
    auto found = std::dynamic_pointer_cast<T>(find(rid));
    if (!found) return error::unexpected(invalid_resource(rid));
    return found;
  }
  error::Expected<void, std::string> close(std::uint64_t rid);
  template <class T>
  error::Expected<void, std::string> close_as(std::uint64_t rid) {
    if (!get<T>(rid)) return error::unexpected(invalid_resource(rid));
    return close(rid);
  }
  void close_all();
  std::size_t size() const;

 private:
  std::shared_ptr<Resource> find(std::uint64_t rid) const;

  mutable std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Resource>> open_;
};

}  // namespace brindle::desktop::shell
