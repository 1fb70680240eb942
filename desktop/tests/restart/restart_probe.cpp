// brindle-restart-probe: restarts itself once through the restart primitive,
// as the application does after an update, and reaps what it inherits.
//   generation 0: starts two children (standing in for a service and its
//     log relay), opens a descriptor without close-on-exec, restarts;
//   generation 1: reaps the inherited children as they end, tells whether
//     that descriptor survived, and waits for a signal.
// Started by its absolute path; `--no-reaper` leaves the children unreaped.
// Every line is flushed at once: the test reads them as they come.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "restart/inherited_children.hpp"
#include "restart/restart.hpp"

extern char** environ;

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

pid_t start_sleeper() {
  const char* argv[] = {"sleep", "1000", nullptr};
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brindle::desktop::restart;
  save_arguments(argc, argv);
  const bool reaper = !(argc > 1 && std::strcmp(argv[1], "--no-reaper") == 0);
  const char* generation = std::getenv("BRINDLE_PROBE_GENERATION");

  std::optional<InheritedChildren> inherited;
  if (reaper) {
    auto listed = InheritedChildren::reap_when_they_end();
    if (!listed) {
      say("reaper failed: " + listed.error().to_string());
      return 2;
    }
    inherited.emplace(std::move(*listed));
    say("inherited " + std::to_string(inherited->pids().size()));
  }
  say(std::string("generation ") + (generation ? generation : "0") + " pid " + std::to_string(::getpid()));

  if (generation == nullptr) {
    const pid_t service = start_sleeper();
    const pid_t relay = start_sleeper();
    say("children " + std::to_string(service) + " " + std::to_string(relay));
    // No O_CLOEXEC on purpose; high, so that the new image's own
    // descriptors cannot take its number.
    const int kept = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 200);
    ::setenv("BRINDLE_PROBE_GENERATION", "1", 1);
    ::setenv("BRINDLE_PROBE_FD", std::to_string(kept).c_str(), 1);
    // Unflushed on purpose: the restart flushes standard output.
    std::fputs("before restart\n", stdout);
    say("restart failed: " + restart(argv[0], saved_arguments()));
    for (pid_t child : {service, relay}) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    return 3;
  }
  const int fd = std::atoi(std::getenv("BRINDLE_PROBE_FD") ? std::getenv("BRINDLE_PROBE_FD") : "-1");
  say(std::string("descriptor ") + (::fcntl(fd, F_GETFD) >= 0 ? "open" : "closed"));
  for (;;) ::pause();
}
