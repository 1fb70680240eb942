#include "utils/os/zombie.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "utils/os/spawn.hpp"
#include "utils/text/text.hpp"

namespace brindle::utils::os {
namespace {

constexpr std::string_view kWhitespace = " \t\n\r\f\v";

std::string read_all(int fd) {
  std::string text;
  std::array<char, 256> buf{};
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

bool ps_stat_is_zombie(std::string_view output) {
  std::string text = utf8_lossy(output);
  auto start = text.find_first_not_of(kWhitespace);
  return start != std::string::npos && text[start] == 'Z';
}

bool ps_reports_zombie(pid_t pid, const std::optional<std::string>& search_path) {
  SpawnOptions options;
  options.program = "ps";
  options.args = {"-p", std::to_string(pid), "-o", "stat="};
  options.stdout_to = Output::pipe();
  // Captured and dropped: only the exit status and standard output count.
  options.stderr_to = Output::null();
  options.search_path = search_path;
  auto child = spawn(options);
  if (!child) return false;
  ChildGuard guard(child->pid, false);
  std::string output = read_all(child->stdout_pipe.get());
  auto status = guard.wait();
  return status && !status->signaled && status->code == 0 && ps_stat_is_zombie(output);
}

bool LinuxZombieCheck::is_zombie(pid_t pid) {
  if (auto snapshot = table_.snapshot()) {
    if (const auto* entry = snapshot->find(pid); entry && entry->is_zombie()) return true;
  }
  return ps_reports_zombie(pid, search_path_);
}

}  // namespace brindle::utils::os
