// brindle-restart-probe: restarts itself once through the restart primitive,
// as the application does after an update, and reaps what it inherits.
//   generation 0: starts two children (standing in for a service and its
//     log relay), opens a descriptor without close-on-exec, restarts;
//   generation 1: reaps the inherited children as they end, tells whether
//     that descriptor survived, and waits for a signal.
// Started by its absolute path; `--no-reaper` leaves the children unreaped.
// `--starting-threads N`: restarts itself N times while another thread
// starts threads without pause and ends the process when one cannot be
// started (as the web engine's do), then says "restarted N times".
// Every line is flushed at once: the test reads them as they come.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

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

void* stay(void*) {
  for (;;) ::pause();
}

[[noreturn]] void start_threads_forever() {
  pthread_attr_t small;
  ::pthread_attr_init(&small);
  ::pthread_attr_setstacksize(&small, 64 * 1024);
  // Threads that stay keep every start a real one; a slow exec on a busy
  // machine must not make them without end.
  for (int started = 0; started < 2000; ++started) {
    pthread_t thread;
    if (const int error = ::pthread_create(&thread, &small, stay, nullptr); error != 0) {
      std::fprintf(stderr, "could not start a thread: %s\n", std::strerror(error));
      std::abort();
    }
  }
  for (;;) ::pause();
}

int restart_while_threads_start(const char* program, int times) {
  using namespace brindle::desktop::restart;
  const char* left_text = std::getenv("BRINDLE_PROBE_RESTARTS_LEFT");
  const int left = left_text != nullptr ? std::atoi(left_text) : times;
  if (left == 0) {
    say("restarted " + std::to_string(times) + " times");
    return 0;
  }
  std::thread(start_threads_forever).detach();
  ::setenv("BRINDLE_PROBE_RESTARTS_LEFT", std::to_string(left - 1).c_str(), 1);
  // From a thread of its own, as the application's runtime restarts.
  std::thread([program] {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    say("restart failed: " + restart(program, saved_arguments()));
    std::_Exit(3);
  }).join();
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brindle::desktop::restart;
  save_arguments(argc, argv);
  if (argc > 2 && std::strcmp(argv[1], "--starting-threads") == 0) {
    return restart_while_threads_start(argv[0], std::atoi(argv[2]));
  }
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
