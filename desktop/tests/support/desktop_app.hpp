#pragma once
// The desktop application as a test runs it (inside its desktop session):
// started with a hook directory of its own, driven through the test
// hooks' control socket (src/test_hooks/server.hpp), and looked at
// with the X tools.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/background_program.hpp"
#include "support/temp_dir.hpp"

namespace brindle::desktop::testing {

using Json = nlohmann::json;

struct AppOptions {
  // BRINDLE_TEST_NO_STARTUP=1: no engine, nothing on 7333.
  bool no_startup = true;
  // BRINDLE_TEST_INJECT.
  std::vector<std::string> inject;
  // Put first on the application's PATH (a fake xdg-open).
  std::optional<std::filesystem::path> bin_dir;
  // The application's whole PATH (before bin_dir is put first); absent:
  // the test's own.
  std::optional<std::string> path;
  // false: none of the test variables set, as a user starts the program
  // (for the product, or the test program with its hooks off).
  bool test_variables = true;
  // BRINDLE_TEST_HOOK_DIR in place of a directory of the test's own.
  std::optional<std::filesystem::path> hook_dir;
  // Another file to run than the build's brindle-desktop-test.
  std::optional<std::filesystem::path> program;
  // argv[1...].
  std::vector<std::string> arguments;
  // The answers to the application's dialogs in turn ("yes", "no", "ok"),
  // in place before it starts.
  std::vector<std::string> dialog_answers;
};

class DesktopApp {
 public:
  explicit DesktopApp(AppOptions options = {});

  pid_t pid() const { return program_->pid(); }
  const std::filesystem::path& hook_dir() const { return hook_dir_; }
  std::string out() const { return program_->out(); }
  std::string err() const { return program_->err(); }
  std::optional<int> wait(std::chrono::milliseconds limit) { return program_->wait(limit); }
  void signal(int sig) const { program_->signal(sig); }

  // Until the hooks answer and the page's shell script has run; a first
  // WebKit start on a loaded machine takes tens of seconds.
  bool wait_until_ready(std::chrono::milliseconds limit = std::chrono::seconds(60));

  // One control request; the hooks' answer {"ok":..., "value"|"error"}.
  Json request(const Json& request) const;
  // An async function body in the page; its value, or {"error": text}.
  Json eval(const std::string& body) const;
  Json state() const { return request({{"op", "state"}}).value("value", Json()); }

  // The JSON lines of one record (events, hooks, window_events, log, ...).
  std::vector<Json> records(const std::string& kind) const;

 private:
  std::unique_ptr<::brindle::testing::TempDir> dir_;
  std::filesystem::path hook_dir_;
  std::unique_ptr<::brindle::testing::BackgroundProgram> program_;
  mutable bool stacks_shown_ = false;

  // Once per application: why it seems stuck, and its threads' stacks
  // (gdb), printed where the test's output goes.
  void show_stacks(const std::string& why) const;
};

// The application's own lines of an output: without the messages of
// WebKit's web and network processes, which share the application's
// standard error (such as their complaint that no accessibility bus runs
// in the test session), and without empty lines.
std::string own_lines(const std::string& output);

// A program's standard output, run through the shell; nothing when it
// fails.
std::optional<std::string> run_tool(const std::string& command);

// The number of colours in a screenshot of the X window `window`, taken
// into `shot`; 0 when it could not be taken.
int screenshot_colours(const std::string& window, const std::filesystem::path& shot);

// The X windows whose name is exactly `name` (xdotool search), mapped or not.
std::vector<std::string> windows_named(const std::string& name, bool only_visible = true);

// Input to a window as a user gives it. A window that has just appeared may
// not be managed by the window manager yet, and xdotool reports keys sent
// while the focus was elsewhere as a success; so each waits for what it
// needs, and the input is given again while its effect has not come.
//
// Until the window manager manages `window` (WM_STATE Normal), it is
// viewable and it is the active window (activated as often as needed).
bool wait_until_focused(const std::string& window, std::chrono::milliseconds limit = std::chrono::seconds(30));
// Presses `keys` (xdotool key names, e.g. "alt+F4") in the focused `window`
// until `arrived` holds; each press is given `settle` to arrive before the
// next. False when `limit` passes first.
bool press_keys(const std::string& window, const std::string& keys, const std::function<bool()>& arrived,
                std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds settle = std::chrono::seconds(15));
// A click of the first button at `x`,`y` in the viewable `window`, the same
// way.
bool click_in(const std::string& window, int x, int y, const std::function<bool()>& arrived,
              std::chrono::milliseconds limit = std::chrono::seconds(60),
              std::chrono::milliseconds settle = std::chrono::seconds(15));

// A fake xdg-open in `dir` that appends each argument it gets, one a line,
// to `record`.
void write_fake_opener(const std::filesystem::path& dir, const std::filesystem::path& record);

// The service:* events that the application sent to the page, in order.
inline std::vector<Json> service_events(const DesktopApp& app) {
  std::vector<Json> out;
  for (const auto& record : app.records("events")) {
    if (record.value("event", "").starts_with("service:")) out.push_back(record);
  }
  return out;
}

}  // namespace brindle::desktop::testing
