#pragma once
// The fake systemctl (fixtures/fake-systemctl) as the native manager of one
// test: a search list holding only it, its state directory, and the XDG
// directories of a user of its own (unit files, the daemon's data and
// cache). The environment is the test process's own, restored at the end;
// a daemon the fake still runs then is killed.
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service_installer/service_manager.hpp"
#include "support/eventually.hpp"
#include "support/run_harness.hpp"
#include "support/temp_dir.hpp"

namespace brindle::desktop::service_installer::testing {

namespace fs = std::filesystem;

class FakeSystemd {
 public:
  FakeSystemd() {
    fs::create_directories(bin());
    fs::create_symlink(fs::path(BRINDLE_FIXTURES_DIR) / "fake-systemctl", bin() / "systemctl");
    set_env("XDG_CONFIG_HOME", root() / "config");
    set_env("XDG_DATA_HOME", root() / "data");
    set_env("XDG_CACHE_HOME", root() / "cache");
    set_env("BRINDLE_FAKE_SYSTEMCTL_STATE", state());
  }
  ~FakeSystemd() {
    // The supervisor first, so that it launches nothing more.
    for (const char* pid_file : {"supervisor.pid", "main.pid"}) {
      const std::string text = brindle::testing::read_file(state() / pid_file);
      if (text.empty()) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(text));
      ::kill(pid, SIGKILL);
      brindle::testing::eventually([pid] { return ::kill(pid, 0) != 0; });
    }
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  FakeSystemd(const FakeSystemd&) = delete;
  FakeSystemd& operator=(const FakeSystemd&) = delete;

  const fs::path& root() const { return dir_.path(); }
  fs::path bin() const { return root() / "bin"; }
  fs::path state() const { return root() / "state"; }
  fs::path unit_file() const { return root() / "config" / "systemd" / "user" / "com.qdx.brindle.service"; }
  fs::path data_dir() const { return root() / "data" / "brindle"; }

  ManagerDetector detector() const {
    return [bin = bin()] { return detect_service_manager(bin.native()); };
  }

  std::vector<std::string> calls() const {
    return brindle::testing::lines_of(brindle::testing::read_file(state() / "calls.log"));
  }
  std::string daemon_log() const { return brindle::testing::read_file(state() / "daemon.log"); }
  std::size_t launches() const {
    return brindle::testing::lines_of(brindle::testing::read_file(state() / "launches")).size();
  }

  // A line of the fake's `fail` ("stop:Unit failed") or `delay` ("show:2s").
  void fail(std::string_view rule) const { append(state() / "fail", rule); }
  void delay(std::string_view rule) const { append(state() / "delay", rule); }
  // `verb` waits until release(): the caller acts while the manager answers.
  void hold(std::string_view verb) const {
    fs::create_directories(state());
    std::ofstream(state() / "held") << "held\n";
    delay(std::string(verb) + ":held");
  }
  void release() const { fs::remove(state() / "held"); }

  // `program` copied to root()/`name`, 0755 in directories of its own, as a
  // package installs it.
  fs::path copy_program(const fs::path& program, std::string_view name = "app/brindled") const {
    const fs::path copy = root() / name;
    fs::create_directories(copy.parent_path());
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms(0755));
    return copy;
  }

  void set_env(const std::string& name, const fs::path& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  static void append(const fs::path& file, std::string_view line) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::app) << line << '\n';
  }

  brindle::testing::TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace brindle::desktop::service_installer::testing
