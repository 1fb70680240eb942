#pragma once
// A program run in the background by a test: its output goes to two files
// (so it never blocks on a full pipe nor dies of SIGPIPE when the test stops
// reading), and the test signals it and waits for it. The destructor kills
// one still running.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_env.hpp"
#include "support/eventually.hpp"

namespace brindle::testing {

class BackgroundProgram {
 public:
  // stdout and stderr go to `<output_dir>/<name>.out` and `.err`.
  BackgroundProgram(const std::string& program, const std::vector<std::string>& args,
                    const std::filesystem::path& output_dir, std::string_view name = "program",
                    const ChildEnv& env = {});
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;

  // The rest of the first output line that starts with `prefix`, once it has
  // been printed; nullopt when the program ended or `limit` passed first.
  std::optional<std::string> wait_for_line(std::string_view prefix,
                                           std::chrono::milliseconds limit = kEventuallyLimit);
  void signal(int sig) const;
  // The exit status (128 + the signal number when a signal ended it), or
  // nullopt while it still runs after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = kEventuallyLimit);

 private:
  bool reap(bool block);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
};

}  // namespace brindle::testing
