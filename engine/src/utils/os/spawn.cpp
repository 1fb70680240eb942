// posix_spawn rather than fork/exec: glibc starts the child with
// clone(CLONE_VM | CLONE_VFORK), so nothing of the engine's address space is
// copied, no code of ours runs in a forked copy of a multi-threaded process,
// and the exec's errno comes back as the return value (the parent resumes
// only once the child has exec'd or failed, which also means the child's
// process group exists before anyone can signal it).
#include "utils/os/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <unordered_set>

extern char** environ;

namespace brindle::utils::os {
namespace {

// What Linux shells use when PATH is unset.
constexpr std::string_view kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

error::Unexpected<error::IoError> failure(int err) { return unexpected(error::IoError::from_errno(err)); }

class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttributes() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

// An engine started with 0, 1 or 2 closed gets those numbers back from
// open(2) and pipe(2); dup'ing such a descriptor onto 0..2 in the child could
// overwrite another stream's source, so ours always live above them.
IoResult<UniqueFd> above_stdio(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return failure(errno);
  return UniqueFd(moved);
}

// A private copy of a caller's descriptor at `lowest` or above.
IoResult<UniqueFd> copy_at_or_above(int fd, int lowest) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
  if (copy < 0) return failure(errno);
  return UniqueFd(copy);
}

// The descriptor a child's stream is dup'ed from, and the parent's own end.
struct StreamSetup {
  UniqueFd child_end;   // -1: nothing to dup (inherit)
  UniqueFd parent_end;  // pipe read end
};

IoResult<StreamSetup> prepare_output(const Output& out) {
  StreamSetup setup;
  int fd = -1;
  switch (out.kind) {
    case Output::Kind::Inherit:
      return setup;
    case Output::Kind::Null:
      fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      break;
    case Output::Kind::AppendFile:
      fd = ::open(out.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
      break;
    case Output::Kind::Descriptor: {
      auto child = copy_at_or_above(out.fd, STDERR_FILENO + 1);
      if (!child) return unexpected(std::move(child).error());
      setup.child_end = std::move(*child);
      return setup;
    }
    case Output::Kind::Pipe: {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) return failure(errno);
      UniqueFd read_end(ends[0]);
      UniqueFd write_end(ends[1]);
      auto parent = above_stdio(std::move(read_end));
      if (!parent) return unexpected(std::move(parent).error());
      auto child = above_stdio(std::move(write_end));
      if (!child) return unexpected(std::move(child).error());
      setup.parent_end = std::move(*parent);
      setup.child_end = std::move(*child);
      return setup;
    }
  }
  if (fd < 0) return failure(errno);
  auto child = above_stdio(UniqueFd(fd));
  if (!child) return unexpected(std::move(child).error());
  setup.child_end = std::move(*child);
  return setup;
}

IoResult<StreamSetup> prepare_input(Input in) {
  StreamSetup setup;
  if (in == Input::Inherit) return setup;
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(errno);
  auto child = above_stdio(UniqueFd(fd));
  if (!child) return unexpected(std::move(child).error());
  setup.child_end = std::move(*child);
  return setup;
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// "NAME=value" strings for the child; nothing for a name the kernel could not carry.
std::optional<std::vector<std::string>> build_environment(const SpawnOptions& options) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> overridden;
  for (const auto& [name, value] : options.env) {
    if (name.empty() || name.find('=') != std::string::npos || holds_nul(name) || holds_nul(value)) {
      return std::nullopt;
    }
    overridden.insert(name);
  }
  if (options.env_mode == EnvMode::InheritWithOverrides && environ) {
    for (char** entry = environ; *entry; ++entry) {
      std::string_view text(*entry);
      auto name = text.substr(0, text.find('='));
      if (!overridden.contains(name)) out.emplace_back(text);
    }
  }
  // A name given twice keeps its last value, as setting them one by one would.
  std::unordered_set<std::string_view> written;
  for (auto it = options.env.rbegin(); it != options.env.rend(); ++it) {
    if (written.insert(it->first).second) out.push_back(it->first + "=" + it->second);
  }
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

IoResult<std::filesystem::path> resolve_program(const SpawnOptions& options) {
  const auto& program = options.program.native();
  if (program.empty() || holds_nul(program)) return failure(ENOENT);
  if (program.find('/') != std::string::npos) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(options.program, ec);
    if (ec) return failure(ec.value());
    return absolute;
  }
  std::string_view search = kDefaultSearchPath;
  if (options.search_path) {
    search = *options.search_path;
  } else if (const char* path = std::getenv("PATH")) {
    search = path;
  }
  auto found = find_program(program, search);
  if (!found) return failure(ENOENT);
  return *found;
}

// sigfillset leaves out the real-time signals below SIGRTMIN that glibc
// keeps for itself, and posix_spawn then sets them to SIG_IGN in the child,
// where that survives exec. Programs not built on glibc would start with them
// ignored. sigaddset refuses them, so their bits are set directly, in the
// kernel's layout (bit n-1 for signal n) that glibc's sigset_t shares.
void add_reserved_signals(sigset_t& set) {
  static_assert(sizeof(set.__val[0]) * 8 >= 64, "signals up to 64 fit the first word");
  for (int sig = __SIGRTMIN; sig < SIGRTMIN; ++sig) set.__val[0] |= 1UL << (sig - 1);
}

std::optional<ExitStatus> decode(int status) {
  if (WIFEXITED(status)) return ExitStatus{false, WEXITSTATUS(status), 0};
  if (WIFSIGNALED(status)) return ExitStatus{true, 0, WTERMSIG(status)};
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view search_path) {
  while (true) {
    auto colon = search_path.find(':');
    auto dir = search_path.substr(0, colon);
    std::filesystem::path candidate = dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir);
    candidate /= std::filesystem::path(name);
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      std::error_code ec;
      auto absolute = std::filesystem::absolute(candidate, ec);
      return ec ? candidate : absolute;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    search_path.remove_prefix(colon + 1);
  }
}

IoResult<SpawnedChild> spawn(const SpawnOptions& options) {
  auto program = resolve_program(options);
  if (!program) return unexpected(std::move(program).error());

  std::vector<std::string> argv_texts;
  argv_texts.push_back(options.program.native());
  for (const auto& a : options.args) {
    if (holds_nul(a)) return failure(EINVAL);
    argv_texts.push_back(a);
  }
  auto env_texts = build_environment(options);
  if (!env_texts) return failure(EINVAL);
  if (options.working_dir && holds_nul(options.working_dir->native())) return failure(EINVAL);

  auto in = prepare_input(options.stdin_from);
  if (!in) return unexpected(std::move(in).error());
  auto out = prepare_output(options.stdout_to);
  if (!out) return unexpected(std::move(out).error());
  auto err = prepare_output(options.stderr_to);
  if (!err) return unexpected(std::move(err).error());
  // Copies above every target number, so that no dup2 overwrites the source
  // of a later one (and none is a dup2 onto itself, which keeps CLOEXEC).
  const int first_free = STDERR_FILENO + 1 + static_cast<int>(options.pass_fds.size());
  std::vector<UniqueFd> passed;
  for (int fd : options.pass_fds) {
    auto copy = copy_at_or_above(fd, first_free);
    if (!copy) return unexpected(std::move(copy).error());
    passed.push_back(std::move(*copy));
  }

  FileActions actions;
  SpawnAttributes attr;
  if (!actions.ok() || !attr.ok()) return failure(ENOMEM);

  // The actions run in this order in the child: the dups first, since the
  // close of everything from 3 up takes their sources with it.
  int rc = 0;
  const std::pair<const StreamSetup*, int> streams[] = {
      {&*in, STDIN_FILENO}, {&*out, STDOUT_FILENO}, {&*err, STDERR_FILENO}};
  for (const auto& [setup, target] : streams) {
    if (setup->child_end && rc == 0) {
      rc = ::posix_spawn_file_actions_adddup2(actions.get(), setup->child_end.get(), target);
    }
  }
  for (std::size_t k = 0; k < passed.size() && rc == 0; ++k) {
    rc = ::posix_spawn_file_actions_adddup2(actions.get(), passed[k].get(), STDERR_FILENO + 1 + static_cast<int>(k));
  }
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), first_free);
  if (rc == 0 && options.working_dir) {
    rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), options.working_dir->c_str());
  }
  if (rc != 0) return failure(rc);

  sigset_t empty;
  sigset_t all;
  sigemptyset(&empty);
  sigfillset(&all);
  add_reserved_signals(all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  rc = ::posix_spawnattr_setflags(attr.get(), flags);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.get(), &empty);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attr.get(), &all);
  if (rc == 0 && options.own_process_group) rc = ::posix_spawnattr_setpgroup(attr.get(), 0);
  if (rc != 0) return failure(rc);

  auto argv = pointers(argv_texts);
  auto envp = pointers(*env_texts);
  pid_t pid = 0;
  rc = ::posix_spawn(&pid, program->c_str(), actions.get(), attr.get(), argv.data(), envp.data());
  if (rc != 0) return failure(rc);

  // The child's ends close here with the setups; the parent keeps the read ends.
  SpawnedChild child;
  child.pid = pid;
  child.stdout_pipe = std::move(out->parent_end);
  child.stderr_pipe = std::move(err->parent_end);
  return child;
}

IoResult<std::optional<ExitStatus>> try_reap(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == 0) return std::optional<ExitStatus>{};
    if (got == pid) return decode(status);
    if (errno != EINTR) return failure(errno);
  }
}

IoResult<ExitStatus> reap(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid, &status, 0);
    if (got == pid) {
      // Without WUNTRACED/WCONTINUED only an exit or a fatal signal is reported.
      if (auto decoded = decode(status)) return *decoded;
      continue;
    }
    if (errno != EINTR) return failure(errno);
  }
}

ChildGuard& ChildGuard::operator=(ChildGuard&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, 0);
    leads_group_ = other.leads_group_;
  }
  return *this;
}

IoResult<ExitStatus> ChildGuard::wait() {
  auto status = reap(pid_);
  pid_ = 0;
  return status;
}

void ChildGuard::kill_and_reap() {
  if (pid_ <= 0) return;
  // An unreaped child keeps its PID and group ID reserved, so neither can
  // name another process yet.
  ::kill(leads_group_ ? -pid_ : pid_, SIGKILL);
  (void)reap(pid_);
  pid_ = 0;
}

}  // namespace brindle::utils::os
