#pragma once
// What a test of the fetch helper looks at: the helpers among this
// process's children, the unpacking's temporary tree, and an archive whose
// unpacking is held in the middle. Shared by the controller and the
// reconciler tests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "utils/net/fetch_command.hpp"

namespace brindle::reconciler::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gone for good: not running, and reaped (no zombie either).
bool process_gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// Our children that run the fetch helper.
std::vector<pid_t> helper_children() {
  std::vector<pid_t> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec).filename() != utils::kFetchProgram) continue;
    const std::string stat = testing::read_file(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid()) found.push_back(pid);
  }
  return found;
}

// Names in `dir` (none when it is not there).
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

// The unpacking's temporary tree beside `destination`, once there.
std::optional<fs::path> temporary_tree(const fs::path& destination) {
  for (const auto& name : names_in(destination.parent_path())) {
    if (name.starts_with("." + destination.filename().string() + ".tmp-")) return destination.parent_path() / name;
  }
  return std::nullopt;
}

// An uncompressed tar fed through a FIFO at `path`: everything but its
// last `held` bytes at once, the rest only at release(); the helper's
// unpacking stops in the middle meanwhile.
class HeldArchive {
 public:
  HeldArchive(const fs::path& path, std::string tar, std::size_t held) : tar_(std::move(tar)), held_(held) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    writer_ = std::thread([this, path] {
      // Without blocking, so that a reader that never comes cannot hold
      // the test at its end.
      int fd = -1;
      for (int i = 0; i < 3000 && fd < 0; ++i) {
        fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 || errno != ENXIO || is_released()) break;
        std::this_thread::sleep_for(10ms);
      }
      if (fd < 0) return;
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      write_part(fd, std::string_view(tar_).substr(0, tar_.size() - held_));
      std::unique_lock lock(mutex_);
      released_cv_.wait(lock, [this] { return released_; });
      write_part(fd, std::string_view(tar_).substr(tar_.size() - held_));
      ::close(fd);
    });
  }
  ~HeldArchive() {
    release();
    if (writer_.joinable()) writer_.join();
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    released_cv_.notify_all();
  }

 private:
  bool is_released() {
    std::lock_guard lock(mutex_);
    return released_;
  }
  static void write_part(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n <= 0) return;  // the reader is gone (SIGPIPE is ignored)
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  std::string tar_;
  std::size_t held_;
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::thread writer_;
};

}  // namespace brindle::reconciler::test
