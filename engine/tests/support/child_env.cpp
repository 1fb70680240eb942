#include "support/child_env.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

extern char** environ;

namespace brindle::testing {
namespace {

constexpr std::size_t kPidDigits = 20;

bool named(std::string_view entry, const std::string& name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

}  // namespace

PreparedEnv::PreparedEnv(const ChildEnv& env) {
  auto replaced = [&env](std::string_view entry) {
    auto matches = [entry](const std::string& name) { return named(entry, name); };
    return std::any_of(env.unset.begin(), env.unset.end(), matches) ||
           std::any_of(env.own_pid.begin(), env.own_pid.end(), matches) ||
           std::any_of(env.set.begin(), env.set.end(), [entry](const auto& kv) { return named(entry, kv.first); });
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!replaced(*e)) entries_.emplace_back(*e);
  }
  for (const auto& [name, value] : env.set) entries_.push_back(name + "=" + value);
  for (const auto& name : env.own_pid) {
    own_pid_entries_.push_back(entries_.size());
    own_pid_name_lengths_.push_back(name.size() + 1);
    entries_.push_back(name + "=" + std::string(kPidDigits, '\0'));
  }
  for (auto& entry : entries_) pointers_.push_back(entry.data());
  pointers_.push_back(nullptr);
}

void PreparedEnv::fill_own_pid() {
  char digits[kPidDigits];
  std::size_t n = 0;
  auto pid = static_cast<unsigned long>(::getpid());
  do {
    digits[n++] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid != 0);
  for (std::size_t k = 0; k < own_pid_entries_.size(); ++k) {
    char* value = entries_[own_pid_entries_[k]].data() + own_pid_name_lengths_[k];
    for (std::size_t i = 0; i < n; ++i) value[i] = digits[n - 1 - i];
    value[n] = '\0';
  }
}

}  // namespace brindle::testing
