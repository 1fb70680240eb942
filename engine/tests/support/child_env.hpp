#pragma once
// The environment a test starts a program with: the test's own, less some
// names, plus some values, plus names set to the child's own PID (as a
// service manager names the main process of the service it starts).
#include <string>
#include <utility>
#include <vector>

namespace brindle::testing {

struct ChildEnv {
  std::vector<std::string> unset = {};
  std::vector<std::pair<std::string, std::string>> set = {};
  std::vector<std::string> own_pid = {};
};

// The entries for execve, built before fork; fill_own_pid() in the child
// (async-signal-safe) writes its PID into the own_pid entries.
class PreparedEnv {
 public:
  explicit PreparedEnv(const ChildEnv& env);
  PreparedEnv(const PreparedEnv&) = delete;
  PreparedEnv& operator=(const PreparedEnv&) = delete;
  void fill_own_pid();
  char** envp() { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<std::size_t> own_pid_entries_;
  std::vector<std::size_t> own_pid_name_lengths_;
  std::vector<char*> pointers_;
};

}  // namespace brindle::testing
