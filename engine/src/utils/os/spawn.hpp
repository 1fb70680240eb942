#pragma once
// Starting child processes, and collecting their exit status.
//
// Every child starts clean whatever the engine holds: only descriptors 0, 1
// and 2 (and those passed on purpose) stay open (the engine's listening sockets must not leak into
// services), the signal mask is empty and every signal has its default
// action (SIGPIPE included, which the engine itself may ignore).
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/os/errno.hpp"
#include "utils/os/unique_fd.hpp"

namespace brindle::utils::os {

enum class Input { Null, Inherit };

struct Output {
  enum class Kind { Null, Inherit, Pipe, AppendFile, Descriptor };
  Kind kind = Kind::Null;
  std::filesystem::path path;  // AppendFile: created 0666 less the umask when missing
  int fd = -1;                 // Descriptor: the caller's, still open until the spawn returns

  static Output null() { return {Kind::Null, {}, -1}; }
  static Output inherit() { return {Kind::Inherit, {}, -1}; }
  // The parent gets the read end in SpawnedChild.
  static Output pipe() { return {Kind::Pipe, {}, -1}; }
  static Output append_to(std::filesystem::path file) { return {Kind::AppendFile, std::move(file), -1}; }
  static Output descriptor(int fd) { return {Kind::Descriptor, {}, fd}; }
};

enum class EnvMode {
  InheritWithOverrides,  // the engine's environment, each `env` entry replacing its namesake
  Exact                  // `env` alone
};

struct SpawnOptions {
  // Without a slash: looked up on `search_path`. A relative path with a slash
  // is taken from the engine's working directory, not the child's.
  std::filesystem::path program;
  std::vector<std::string> args;  // after argv[0], which is `program` as given
  std::optional<std::filesystem::path> working_dir;
  EnvMode env_mode = EnvMode::InheritWithOverrides;
  std::vector<std::pair<std::string, std::string>> env;
  // The child leads a new process group whose ID is its PID.
  bool own_process_group = false;
  Input stdin_from = Input::Null;
  Output stdout_to = Output::null();
  Output stderr_to = Output::null();
  // The caller's descriptors that the child gets as 3, 4, ... in this order;
  // everything else above 2 stays closed.
  std::vector<int> pass_fds;
  // The engine's PATH when unset.
  std::optional<std::string> search_path;
};

struct SpawnedChild {
  pid_t pid = 0;
  UniqueFd stdout_pipe;  // read ends, for Output::pipe()
  UniqueFd stderr_pipe;
};

// The child has already called exec when this returns; a failure (program
// not found or not executable, working directory missing, a log file that
// cannot be opened) comes back with its errno and leaves no child behind.
IoResult<SpawnedChild> spawn(const SpawnOptions& options);

// The first executable regular file named `name` in a PATH-style list; an
// empty element stands for the working directory.
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view search_path);

struct ExitStatus {
  bool signaled = false;
  int code = 0;    // exit status, when not signaled
  int signal = 0;  // the ending signal, when signaled

  // The exit status, or -1 for an end by a signal.
  int code_or_minus_one() const { return signaled ? -1 : code; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// waitpid(2) on one child: nothing yet while it runs, ECHILD for a PID that
// is not an unreaped child of the engine.
IoResult<std::optional<ExitStatus>> try_reap(pid_t pid);
IoResult<ExitStatus> reap(pid_t pid);

// Owns an unreaped child: on destruction SIGKILL (to its whole group when it
// leads one, so no grandchild outlives it) and a blocking reap. release()
// hands the child on, to a reaper that outlives the scope.
class ChildGuard {
 public:
  ChildGuard() = default;
  ChildGuard(pid_t pid, bool leads_group) : pid_(pid), leads_group_(leads_group) {}
  ChildGuard(ChildGuard&& other) noexcept
      : pid_(std::exchange(other.pid_, 0)), leads_group_(other.leads_group_) {}
  ChildGuard& operator=(ChildGuard&& other) noexcept;
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() { kill_and_reap(); }

  pid_t pid() const { return pid_; }
  // Reaps now without a signal; the guard is empty afterwards.
  IoResult<ExitStatus> wait();
  pid_t release() { return std::exchange(pid_, 0); }
  void kill_and_reap();

 private:
  pid_t pid_ = 0;
  bool leads_group_ = false;
};

}  // namespace brindle::utils::os
