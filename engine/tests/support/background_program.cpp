#include "support/background_program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace brindle::testing {
namespace {

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

constexpr std::chrono::milliseconds kPollEvery{25};

}  // namespace

BackgroundProgram::BackgroundProgram(const std::string& program, const std::vector<std::string>& args,
                                     const std::filesystem::path& output_dir, std::string_view name,
                                     const ChildEnv& env)
    : out_path_(output_dir / (std::string(name) + ".out")), err_path_(output_dir / (std::string(name) + ".err")) {
  // Built before fork: the child may only make async-signal-safe calls.
  std::vector<std::string> copies(args);
  copies.insert(copies.begin(), program);
  std::vector<char*> argv;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  PreparedEnv child_env(env);
  const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0 || err < 0) {
    ADD_FAILURE() << "cannot create the output files in " << output_dir;
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    child_env.fill_own_pid();
    execve(program.c_str(), argv.data(), child_env.envp());
    std::_Exit(127);
  }
  if (pid_ < 0) ADD_FAILURE() << "fork failed: errno " << errno;
  close(out);
  close(err);
}

BackgroundProgram::~BackgroundProgram() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
}

std::string BackgroundProgram::out() const { return read_whole(out_path_); }
std::string BackgroundProgram::err() const { return read_whole(err_path_); }

bool BackgroundProgram::reap(bool block) {
  if (status_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

std::optional<std::string> BackgroundProgram::wait_for_line(std::string_view prefix,
                                                            std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Whether it ended is asked before reading, so a line printed right
    // before the exit is still seen.
    const bool ended = reap(false);
    std::istringstream lines(out());
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(prefix) && !lines.eof()) return line.substr(prefix.size());
    }
    if (ended || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollEvery);
  }
}

void BackgroundProgram::signal(int sig) const {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> BackgroundProgram::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollEvery);
  }
  return status_;
}

}  // namespace brindle::testing
