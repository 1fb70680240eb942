#pragma once
// The test program's window into the application (brindle-desktop-test
// installs them; the product, brindle-desktop, never does, and then
// test_hooks() is null everywhere).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brindle::desktop::shell {

class AppHandle;

// The failures a test can have the application meet.
inline constexpr std::string_view kInjectContextBuild = "context-build";
inline constexpr std::string_view kInjectThreadStart = "thread-start";
inline constexpr std::string_view kInjectTrayBuild = "tray-build";

class TestHooks {
 public:
  virtual ~TestHooks() = default;
  // BRINDLE_TEST_NO_STARTUP=1: the start-up hook stays empty (no mode
  // detection, no engine, no API).
  virtual bool no_startup() const = 0;
  virtual bool injected(std::string_view failure) const = 0;
  // BRINDLE_TEST_RESOURCE_DIR: the directory that stands in for the
  // program's own (empty: none can be given); nullopt when unset. Read
  // here, so that the product carries no test variable.
  virtual std::optional<std::string> resource_dir() const = 0;
  // One JSON object for the record of its kind ("events", "hooks", ...).
  virtual void record(std::string_view kind, std::string json) = 0;
  // A dialog shown by the application: recorded, and answered with the
  // next line of the answer file when it has one.
  virtual std::optional<std::string> answer_dialog(std::string json) = 0;
  // The application exists and its window is made (main thread).
  virtual void app_ready(const AppHandle& app) = 0;
};

TestHooks* test_hooks();
void install_test_hooks(std::unique_ptr<TestHooks> hooks);

}  // namespace brindle::desktop::shell
