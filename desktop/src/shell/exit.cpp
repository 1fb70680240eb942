/*
 * Collects clean-up steps and runs them once before ending the process without static destructors.
 */
#include "shell/exit.hpp"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace brindle::desktop::shell {
namespace {

std::mutex steps_mutex;
std::vector<std::function<void()>>& exit_steps() {
  // Allocated and never deleted, so the list stays usable even during static destruction.
  static auto* steps = new std::vector<std::function<void()>>();
  return *steps;
}

}  // namespace

void at_process_exit(std::function<void()> step) {
  std::lock_guard lock(steps_mutex);
  exit_steps().push_back(std::move(step));
}

void exit_process(int code) {
  std::vector<std::function<void()>> steps;
  {
    // Taken out, so that a second caller (another thread) finds none left.
    std::lock_guard lock(steps_mutex);
    steps.swap(exit_steps());
  }
  // Run without the lock, so a step may call at_process_exit without deadlocking.
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) (*step)();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace brindle::desktop::shell
