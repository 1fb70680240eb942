/*
 * Starts the application under test and drives it from two sides. The constructor prepares the
 * hook directory and the environment before it launches the program; after that, requests travel
 * as one JSON line over a Unix socket in that directory, and records are read back from files
 * beside it. A connection or answer that fails becomes an ordinary JSON error, so callers can poll
 * while the application is still starting. The free functions work from outside through X command
 * line tools, all run by one shell helper, and repeat input until the caller's condition holds.
 */
#include "support/desktop_app.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "support/eventually.hpp"

namespace brindle::desktop::testing {
namespace {

std::string join(const std::vector<std::string>& items, char separator) {
  std::string out;
  for (const auto& item : items) {
    // Tests the text so far, not the position: {"a", "", "b"} gives "a,,b", but an empty first
    // item leaves no separator, so {"", "a"} gives "a".
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

}  // namespace

DesktopApp::DesktopApp(AppOptions options) : dir_(std::make_unique<::brindle::testing::TempDir>()) {
  hook_dir_ = dir_->path() / "hooks";
  std::filesystem::create_directories(hook_dir_);
  // The hooks act only in a directory of this user's with mode 0700.
  std::filesystem::permissions(hook_dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  if (!options.dialog_answers.empty()) {
    std::ofstream answers(hook_dir_ / "dialog-answers");
    for (const auto& answer : options.dialog_answers) answers << answer << '\n';
  }
  // Replaced only after the steps above, so a directory given by the test is neither created nor
  // has its mode changed here; the test prepares it.
  if (options.hook_dir) hook_dir_ = *options.hook_dir;
  // Each test runs in a process of its own, so the environment is its own.
  if (!options.test_variables) {
    // Removed rather than left alone, since values inherited from the test's own environment would
    // otherwise reach the application.
    for (const char* name : {"BRINDLE_TEST_HOOK_DIR", "BRINDLE_TEST_NO_STARTUP", "BRINDLE_TEST_INJECT"}) ::unsetenv(name);
  } else {
    ::setenv("BRINDLE_TEST_HOOK_DIR", hook_dir_.c_str(), 1);
    if (options.no_startup) {
      ::setenv("BRINDLE_TEST_NO_STARTUP", "1", 1);
    } else {
      ::unsetenv("BRINDLE_TEST_NO_STARTUP");
    }
    ::setenv("BRINDLE_TEST_INJECT", join(options.inject, ',').c_str(), 1);
  }
  if (options.path) ::setenv("PATH", options.path->c_str(), 1);
  // Comes after the whole PATH is set, so both options combine: path "/a" with bin_dir "/b" gives
  // "/b:/a".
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
  // The address is zeroed and the last byte is left out of the copy, which keeps the path
  // terminated. The socket's path has to fit in sun_path, 108 bytes on Linux including the
  // terminator.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  // Non-blocking: a connect to hooks that accept nothing more blocks once
  // their backlog is full, and the test would hang instead of failing.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {{"ok", false}, {"error", "no socket"}};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    // Read before close(), which may overwrite errno.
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
  // The end of the answer is the hooks closing the connection, not a newline. A timeout or error
  // ends the loop too, and the time limit applies to each read, not to the whole answer.
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) reply.append(buffer.data(), static_cast<std::size_t>(n));
  ::close(fd);
  auto parsed = Json::parse(reply, nullptr, false);
  if (parsed.is_discarded()) {
    // A partial or malformed reply returns the same error, but without the stacks: there the
    // application did send something.
    if (reply.empty()) show_stacks("no answer from the hooks within 30 s");
    return {{"ok", false}, {"error", "no answer"}};
  }
  return parsed;
}

void DesktopApp::show_stacks(const std::string& why) const {
  if (stacks_shown_) return;
  // Set before gdb runs, so later failures of the same application don't each spend up to another
  // minute on it.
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
        // Until the hooks answer, eval returns an {"error": ...} object, on which get<bool>()
        // would throw; the type check makes that count as not ready yet.
        return flag.is_boolean() && flag.get<bool>();
      },
      limit, std::chrono::milliseconds(100));
}

std::vector<Json> DesktopApp::records(const std::string& kind) const {
  std::vector<Json> out;
  // A record file that doesn't exist yet yields an empty list. A line still being written fails to
  // parse and is skipped, and a later call can pick it up.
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
  // The command goes to the shell as it stands, so callers quote their arguments. In a chain such
  // as "a && b" the redirection covers only b.
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
  // A non-zero exit discards whatever was printed; a success that printed nothing gives an empty
  // string, not nullopt.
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
  // The name is placed inside a regular expression and single quotes, so it matches literally only
  // if it holds no special characters of either.
  auto found = run_tool(std::string("xdotool search ") + (only_visible ? "--onlyvisible " : "") + "--name '^" + name + "$'");
  if (!found) return ids;
  std::istringstream lines(*found);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) ids.push_back(line);
  }
  return ids;
}

namespace {

// Without a window manager (a session without one) nothing manages or
// activates windows: the X focus is set directly.
bool window_manager_runs() {
  // The printed text decides, because xprop can succeed while reporting that the property is
  // absent.
  const auto check = run_tool("xprop -root _NET_SUPPORTING_WM_CHECK");
  return check && check->find("window id") != std::string::npos;
}

std::string trimmed(const std::optional<std::string>& text) {
  if (!text) return {};
  const auto end = text->find_last_not_of(" \n");
  return end == std::string::npos ? std::string() : text->substr(0, end + 1);
}

bool managed_and_viewable(const std::string& window) {
  const auto info = run_tool("xwininfo -id " + window);
  if (!info || info->find("IsViewable") == std::string::npos) return false;
  // WM_STATE is set by a window manager, so without one being viewable is enough.
  if (!window_manager_runs()) return true;
  const auto state = run_tool("xprop -id " + window + " WM_STATE");
  return state && state->find("Normal") != std::string::npos;
}

bool is_focused(const std::string& window) {
  // Compares text, so `window` must be the decimal id that xdotool prints: "12582919" matches, the
  // equal "0xc00007" never does. A failed query trims to an empty string and counts as not
  // focused.
  return trimmed(run_tool(window_manager_runs() ? "xdotool getactivewindow" : "xdotool getwindowfocus")) == window;
}

// Gives the input again, each time after `settle`, until `arrived` holds.
bool until_arrived(const std::function<bool()>& give, const std::function<bool()>& arrived,
                   std::chrono::milliseconds limit, std::chrono::milliseconds settle) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Waits no longer than the time left: with a limit of 60 s and a settle of 15 s, a round
    // starting at 50 s waits at most 10 s. Input whose effect takes longer than `settle` is given
    // again, so callers need input that bears repeating.
    if (give() && ::brindle::testing::eventually(arrived, std::min(settle, left), std::chrono::milliseconds(50)))
      return true;
  }
  // One last look, for an effect that came after the final wait; with a limit of zero this is the
  // only check and no input is given.
  return arrived();
}

}  // namespace

bool wait_until_focused(const std::string& window, std::chrono::milliseconds limit) {
  return ::brindle::testing::eventually(
      [&] {
        if (!managed_and_viewable(window)) return false;
        if (is_focused(window)) return true;
        // --sync waits without end when the window manager declines the
        // activation: bounded by timeout(1).
        (void)run_tool(std::string("timeout 5 xdotool ") + (window_manager_runs() ? "windowactivate" : "windowfocus") +
                       " --sync " + window);
        // The tool's own result is ignored above; only the focus as it is now counts.
        return is_focused(window);
      },
      limit, std::chrono::milliseconds(100));
}

bool press_keys(const std::string& window, const std::string& keys, const std::function<bool()>& arrived,
                std::chrono::milliseconds limit, std::chrono::milliseconds settle) {
  // The focus is checked again before every press, because the keys are sent without a window id
  // and go to whichever window holds it.
  const auto give = [&] {
    return wait_until_focused(window, std::chrono::seconds(10)) &&
           run_tool("xdotool key --clearmodifiers " + keys).has_value();
  };
  return until_arrived(give, arrived, limit, settle);
}

bool click_in(const std::string& window, int x, int y, const std::function<bool()>& arrived,
              std::chrono::milliseconds limit, std::chrono::milliseconds settle) {
  // Needs no focus: the pointer is moved to a point relative to the window and clicked within the
  // same xdotool call.
  const auto give = [&] {
    return ::brindle::testing::eventually([&] { return managed_and_viewable(window); }, std::chrono::seconds(10),
                                          std::chrono::milliseconds(100)) &&
           run_tool("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
                    " click 1")
               .has_value();
  };
  return until_arrived(give, arrived, limit, settle);
}

void write_fake_opener(const std::filesystem::path& dir, const std::filesystem::path& record) {
  std::filesystem::create_directories(dir);
  const auto program = dir / "xdg-open";
  // The temporary stream closes the script at the end of this statement, before anything can run
  // it; a file still open for writing can't be executed on Linux. Quoting "$@" keeps an argument
  // with spaces on one line, and `record` itself must hold no single quote.
  std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record.string()
                         << "'; done\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
}

}  // namespace brindle::desktop::testing
