#pragma once
// The update check: asks the updater whether a newer version is offered,
// tells the user, and once the user agrees downloads, verifies and installs
// it while reporting the progress, then restarts the application.
//
// The window shell provides what the check needs through UpdateShell and
// spawns `check_for_updates` as a task of its own: once at start-up
// (interactive false) and for each "Check for Updates" of the tray
// (interactive true).
#include <memory>
#include <string>
#include <string_view>

#include "runtime/asio.hpp"
#include "updater/updater.hpp"

namespace brindle::desktop::updater {

enum class DialogKind { Info, Warning, Error };
enum class DialogButtons { Ok, YesNo };

class UpdateShell {
 public:
  virtual ~UpdateShell() = default;

  // The updater's settings: the build's endpoint and key, the running
  // version and the start path.
  virtual UpdaterSettings updater_settings() const = 0;
  // A native message dialog without a parent, shown on the main thread;
  // the calling task is suspended (it holds no runtime worker) until the
  // user answers. True only for OK or Yes; closing the dialog is No.
  virtual runtime::Task<bool> ask(std::string title, std::string message, DialogKind kind,
                                  DialogButtons buttons) = 0;
  // One console line (without its line end) on standard output or standard
  // error. Called from any thread, also from the download's pool thread.
  virtual void write_stdout(std::string line) = 0;
  virtual void write_stderr(std::string line) = 0;
  // Sends an event with a JSON payload to every web view; false when it
  // could not be sent. Called from the download's pool thread.
  virtual bool emit(std::string event, std::string json_payload) = 0;
  // Restarts the application without the graceful shutdown; returns only
  // when it could not, with the reason.
  virtual std::string restart() = 0;
};

// Dialog titles and texts; the console lines are written with the same words.
inline constexpr std::string_view kCheckErrorTitle = "Update Check Error";
inline constexpr std::string_view kNoUpdatesTitle = "No Updates Available";
inline constexpr std::string_view kUpdateAvailableTitle = "Update Available";
inline constexpr std::string_view kUpdateErrorTitle = "Update Error";
inline constexpr std::string_view kUpdateCompleteTitle = "Update Complete";
inline constexpr std::string_view kUpdateCompleteMessage =
    "Update downloaded and installed successfully. The application will restart to apply the update.";

inline constexpr std::string_view kNoUpdatesLine = "No updates available";
inline constexpr std::string_view kDeclinedLine = "User declined update";
inline constexpr std::string_view kConfirmedLine = "User confirmed update, downloading and installing...";
inline constexpr std::string_view kDownloadCompletedLine = "Update download completed, installing...";
inline constexpr std::string_view kInstalledLine = "Update installed successfully, preparing to restart...";
inline constexpr std::string_view kRestartingLine = "Restarting application...";

// "Failed to check for updates: {error}": the console line and the dialog.
std::string check_failed(std::string_view error);
// "You're running the latest version (v{version})."
std::string latest_version_message(std::string_view version);
// "Update available: {running} -> {offered}"
std::string update_available_line(std::string_view running, std::string_view offered);
// "Update v{offered} is available. Would you like to install it now?"
std::string update_available_message(std::string_view offered);
// "Failed to download and install update: {error}"
std::string install_failed_line(std::string_view error);
// "Failed to install update: {error}"
std::string install_failed_message(std::string_view error);
// "Failed to restart application: {reason}"
std::string restart_failed_line(std::string_view reason);

// The chunk callback of one download: adds each piece to the running total
// and writes "Downloaded: {n} bytes" when no length was announced, else for
// each reported piece (DownloadProgress) the progress line and the
// `update-download-progress` event.
ChunkCallback progress_reporter(std::shared_ptr<UpdateShell> app);

// Every outcome ends in console lines and dialogs. After a successful
// installation it asks the shell to restart and does not return unless
// that fails.
runtime::Task<void> check_for_updates(std::shared_ptr<UpdateShell> app, bool interactive);

}  // namespace brindle::desktop::updater
