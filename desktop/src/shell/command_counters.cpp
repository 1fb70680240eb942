/*
 * Keeps the call counts in one object behind one mutex; command_counts returns a copy, so its
 * caller reads them without the lock.
 */
#include "shell/command_counters.hpp"

#include <mutex>

namespace brindle::desktop::shell {
namespace {

std::mutex counts_mutex;
CommandCounts& counts() {
  // Never deleted, so a call counted during static destruction still finds the object.
  static auto* value = new CommandCounts();
  return *value;
}

}  // namespace

std::string_view command_kind(std::string_view key) {
  constexpr std::string_view kPrefix = "plugin:";
  if (key.starts_with(kPrefix)) key.remove_prefix(kPrefix.size());
  // Without a bar find gives npos, and substr keeps the whole key.
  return key.substr(0, key.find('|'));
}

void count_command_call(std::string_view key, bool refused) {
  const auto kind = command_kind(key);
  std::lock_guard lock(counts_mutex);
  auto& value = counts();
  ++value.calls_total;
  if (refused) ++value.refusals_total;
  ++value.calls[std::string(kind)];
}

CommandCounts command_counts() {
  std::lock_guard lock(counts_mutex);
  return counts();
}

}  // namespace brindle::desktop::shell
