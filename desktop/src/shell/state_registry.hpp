#pragma once
// The application-state registry: one shared value per type, registered
// once and handed out by type for the life of the process.
//
//   registry.manage(OrchestratorSlot{...});
//   if (auto* slot = registry.try_state<OrchestratorSlot>()) ...
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

namespace brindle::desktop::shell {

class StateRegistry {
 public:
  // Registers value; false (and value dropped) when the type has one already.
  template <class T>
  bool manage(T value) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = values_.try_emplace(std::type_index(typeid(T)));
    if (!inserted) return false;
    it->second = std::make_shared<T>(std::move(value));
    order_.push_back(readable_type_name(typeid(T)));
    return true;
  }

  // The registered value of type T, or null. Values are never replaced or
  // removed, so the pointer stays valid as long as the registry.
  template <class T>
  T* try_state() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // The registered types' names (without namespaces) in registration order.
  std::vector<std::string> registration_order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  static std::string readable_type_name(const std::type_info& type);

  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
  std::vector<std::string> order_;
};

}  // namespace brindle::desktop::shell
