#include "support/desktop_app.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/eventually.hpp"

namespace brindle::desktop::testing {
namespace {

std::string join(const std::vector<std::string>& items, char separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

}  // namespace

DesktopApp::DesktopApp(AppOptions options) : dir_(std::make_unique<::brindle::testing::TempDir>()) {
  hook_dir_ = dir_->path() / "hooks";
  std::filesystem::create_directories(hook_dir_);
  if (!options.dialog_answers.empty()) {
    std::ofstream answers(hook_dir_ / "dialog-answers");
    for (const auto& answer : options.dialog_answers) answers << answer << '\n';
  }
  // Each test runs in a process of its own, so the environment is its own.
  ::setenv("BRINDLE_TEST_HOOK_DIR", hook_dir_.c_str(), 1);
  if (options.no_startup) {
    ::setenv("BRINDLE_TEST_NO_STARTUP", "1", 1);
  } else {
    ::unsetenv("BRINDLE_TEST_NO_STARTUP");
  }
  ::setenv("BRINDLE_TEST_INJECT", join(options.inject, ',').c_str(), 1);
  if (options.path) ::setenv("PATH", options.path->c_str(), 1);
  if (options.bin_dir) {
    const char* path = std::getenv("PATH");
    std::string value = options.bin_dir->string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    ::setenv("PATH", value.c_str(), 1);
  }
  const std::string program = options.program.value_or(BRINDLE_DESKTOP_PATH).string();
  program_ = std::make_unique<::brindle::testing::BackgroundProgram>(program, options.arguments,
                                                                      dir_->path(), "desktop");
}

Json DesktopApp::request(const Json& request) const {
  const std::string path = (hook_dir_ / "control.sock").string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  // Non-blocking: a connect to hooks that accept nothing more blocks once
  // their backlog is full, and the test would hang instead of failing.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {{"ok", false}, {"error", "no socket"}};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    const bool full = errno == EAGAIN;
    ::close(fd);
    if (full) show_stacks("the hooks accept no more connections");
    return {{"ok", false}, {"error", "the hooks do not answer"}};
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // An answer that never comes fails the request instead of the whole test run.
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  const std::string line = request.dump() + "\n";
  (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string reply;
  std::array<char, 4096> buffer{};
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) reply.append(buffer.data(), static_cast<std::size_t>(n));
  ::close(fd);
  auto parsed = Json::parse(reply, nullptr, false);
  if (parsed.is_discarded()) {
    if (reply.empty()) show_stacks("no answer from the hooks within 30 s");
    return {{"ok", false}, {"error", "no answer"}};
  }
  return parsed;
}

void DesktopApp::show_stacks(const std::string& why) const {
  if (stacks_shown_) return;
  stacks_shown_ = true;
  const auto stacks =
      run_tool("timeout 60 gdb -batch -p " + std::to_string(pid()) + " -ex 'thread apply all bt 30'");
  std::printf("%s; the application's threads:\n%s\n", why.c_str(), stacks ? stacks->c_str() : "(gdb showed nothing)");
  std::fflush(stdout);
}

Json DesktopApp::eval(const std::string& body) const {
  auto reply = request({{"op", "eval"}, {"body", body}});
  if (!reply.value("ok", false)) return {{"error", reply.value("error", std::string("failed"))}};
  return reply["value"];
}

bool DesktopApp::wait_until_ready(std::chrono::milliseconds limit) {
  return ::brindle::testing::eventually(
      [&] {
        auto flag = eval("return document.readyState === 'complete' && window.__BRINDLE_SHELL__ === true;");
        return flag.is_boolean() && flag.get<bool>();
      },
      limit, std::chrono::milliseconds(100));
}

std::vector<Json> DesktopApp::records(const std::string& kind) const {
  std::vector<Json> out;
  std::ifstream in(hook_dir_ / (kind + ".jsonl"));
  for (std::string line; std::getline(in, line);) {
    auto parsed = Json::parse(line, nullptr, false);
    if (!parsed.is_discarded()) out.push_back(std::move(parsed));
  }
  return out;
}

std::string own_lines(const std::string& output) {
  std::istringstream lines(output);
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.find("(WebKitWebProcess:") != std::string::npos ||
        line.find("(WebKitNetworkProcess:") != std::string::npos) {
      continue;
    }
    kept += line + "\n";
  }
  return kept;
}

std::optional<std::string> run_tool(const std::string& command) {
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
  if (pclose(pipe) != 0) return std::nullopt;
  return output;
}

int screenshot_colours(const std::string& window, const std::filesystem::path& shot) {
  const auto counted =
      run_tool("import -window " + window + " " + shot.string() + " && identify -format %k " + shot.string());
  return counted ? std::stoi(*counted) : 0;
}

std::vector<std::string> windows_named(const std::string& name, bool only_visible) {
  std::vector<std::string> ids;
  auto found = run_tool(std::string("xdotool search ") + (only_visible ? "--onlyvisible " : "") + "--name '^" + name + "$'");
  if (!found) return ids;
  std::istringstream lines(*found);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) ids.push_back(line);
  }
  return ids;
}

void write_fake_opener(const std::filesystem::path& dir, const std::filesystem::path& record) {
  std::filesystem::create_directories(dir);
  const auto program = dir / "xdg-open";
  std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record.string()
                         << "'; done\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
}

}  // namespace brindle::desktop::testing
