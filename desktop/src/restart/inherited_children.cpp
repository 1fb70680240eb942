#include "restart/inherited_children.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "utils/os/process_table.hpp"
#include "utils/os/unique_fd.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace brindle::desktop::restart {

using utils::os::UniqueFd;

namespace {

// Through syscall(2): glibc 2.36's <sys/pidfd.h> declares pidfd_open without
// C linkage for C++.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

struct InheritedChildren::State {
  std::vector<pid_t> pids;
  UniqueFd stop;
  std::thread waiter;

  ~State() {
    if (!waiter.joinable()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(stop.get(), &one, sizeof one);
    waiter.join();
  }

  // Reaps each child once its pidfd is readable, that child alone.
  static void wait_for(std::vector<UniqueFd> pending, int stop_fd) {
    while (!pending.empty()) {
      std::vector<pollfd> polled;
      for (const auto& fd : pending) polled.push_back({fd.get(), POLLIN, 0});
      polled.push_back({stop_fd, POLLIN, 0});
      if (::poll(polled.data(), polled.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (polled.back().revents != 0) return;
      std::vector<UniqueFd> still;
      for (std::size_t i = 0; i < pending.size(); ++i) {
        if (polled[i].revents == 0) {
          still.push_back(std::move(pending[i]));
          continue;
        }
        siginfo_t info{};
        const int r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pending[i].get()), &info,
                               WEXITED | WNOHANG);
        // Not ended after all (readable for another reason): keep waiting.
        if (r == 0 && info.si_pid == 0) still.push_back(std::move(pending[i]));
      }
      pending = std::move(still);
    }
  }
};

utils::os::IoResult<InheritedChildren> InheritedChildren::reap_when_they_end() {
  utils::os::LinuxProcessTable table;
  auto snapshot = table.snapshot();
  if (!snapshot) return error::unexpected(std::move(snapshot).error());
  auto state = std::make_unique<State>();
  state->pids = snapshot->children_of(::getpid());
  std::vector<UniqueFd> pidfds;
  for (pid_t pid : state->pids) {
    // A child cannot go away before it is reaped, and nothing else reaps
    // these: every listed PID still names the child it named in the list.
    UniqueFd fd(open_pidfd(pid));
    if (!fd) return error::unexpected(error::IoError::from_errno(errno, {}));
    pidfds.push_back(std::move(fd));
  }
  if (pidfds.empty()) return InheritedChildren(std::move(state));
  state->stop.reset(::eventfd(0, EFD_CLOEXEC));
  if (!state->stop) return error::unexpected(error::IoError::from_errno(errno, {}));
  state->waiter = std::thread(&State::wait_for, std::move(pidfds), state->stop.get());
  return InheritedChildren(std::move(state));
}

InheritedChildren::InheritedChildren(std::unique_ptr<State> state) : state_(std::move(state)) {}
InheritedChildren::InheritedChildren(InheritedChildren&&) noexcept = default;
InheritedChildren& InheritedChildren::operator=(InheritedChildren&&) noexcept = default;
InheritedChildren::~InheritedChildren() = default;

const std::vector<pid_t>& InheritedChildren::pids() const { return state_->pids; }

}  // namespace brindle::desktop::restart
