/*
 * Runs one update check from the request to the restart, speaking to the user only through the
 * shell interface. A start-up check first clears leftovers and stays free of dialogs unless there
 * is an offer; an interactive one also reports errors and the absence of updates in a dialog. Once
 * an offer exists both kinds follow the same path: ask, download and install with progress, tell
 * the user, restart. Each early exit ends the task, so a later step can rely on the earlier ones
 * having succeeded.
 */
#include "updater/check_for_updates.hpp"

#include <fmt/format.h>

#include "runtime/runtime.hpp"
#include "updater/progress.hpp"

namespace brindle::desktop::updater {
ChunkCallback progress_reporter(std::shared_ptr<UpdateShell> app) {
  // Shared ownership lets every copy of the returned callback add to the same running total; a
  // total held by value would split between copies.
  auto progress = std::make_shared<DownloadProgress>();
  return [app = std::move(app), progress](std::size_t length, std::optional<std::uint64_t> total) {
    progress->add_piece(length, total, [&](const DownloadProgress::Step& step) {
      // No report means there is no percentage to give, so only the console gets a line and no
      // event is sent.
      if (!step.report) {
        app->write_stdout(downloaded_line(step.downloaded));
        return;
      }
      const auto& r = *step.report;
      app->write_stdout(progress_line(r.percentage, r.downloaded, r.total));
      // A failed send leaves the download going.
      app->emit(std::string(kProgressEvent), progress_payload(r.downloaded, r.percentage, r.total));
    });
  };
}

std::string check_failed(std::string_view error) { return fmt::format("Failed to check for updates: {}", error); }
std::string latest_version_message(std::string_view version) {
  // The "v" is added here, so the version is passed bare: 1.0.2 gives "(v1.0.2)".
  return fmt::format("You're running the latest version (v{}).", version);
}
std::string update_available_line(std::string_view running, std::string_view offered) {
  return fmt::format("Update available: {} -> {}", running, offered);
}
std::string update_available_message(std::string_view offered) {
  return fmt::format("Update v{} is available. Would you like to install it now?", offered);
}
std::string install_failed_line(std::string_view error) {
  return fmt::format("Failed to download and install update: {}", error);
}
std::string install_failed_message(std::string_view error) { return fmt::format("Failed to install update: {}", error); }
std::string restart_failed_line(std::string_view reason) { return fmt::format("Failed to restart application: {}", reason); }

// The shell is taken by value so that the coroutine keeps it alive across every suspension.
runtime::Task<void> check_for_updates(std::shared_ptr<UpdateShell> app, bool interactive) {
  const UpdaterSettings settings = app->updater_settings();
  // At start-up, before anything else touches the update root: what an
  // interrupted update of an earlier run left goes.
  if (!interactive) {
    // The settings are copied into the job because it runs outside this coroutine. Awaiting it
    // finishes the removal before the updater is created.
    auto tidy = [settings] { remove_update_leftovers(settings.start_path, settings.current_version); };
    co_await runtime::run_blocking(std::move(tidy));
  }
  auto updater = Updater::create(settings);
  // Without an updater the check ends with no line and no dialog, even when interactive.
  if (!updater) co_return;

  UpdateResult<std::optional<UpdateOffer>> checked = co_await updater->check();
  if (!checked) {
    const std::string text = check_failed(checked.error().message);
    app->write_stderr(text);
    if (interactive) co_await app->ask(std::string(kCheckErrorTitle), text, DialogKind::Error, DialogButtons::Ok);
    co_return;
  }
  // The result has two layers: an error was handled above, and a success without a value means
  // nothing newer is offered.
  if (!checked->has_value()) {
    app->write_stdout(std::string(kNoUpdatesLine));
    if (interactive) {
      co_await app->ask(std::string(kNoUpdatesTitle), latest_version_message(settings.current_version),
                        DialogKind::Info, DialogButtons::Ok);
    }
    co_return;
  }
  UpdateOffer offer = std::move(**checked);
  // Copied because the offer is moved into the download further down.
  const std::string offered = offer.release.version_text;
  app->write_stdout(update_available_line(offer.current_version, offered));
  // Asked at start-up too, since nothing is downloaded without a yes.
  const bool accepted = co_await app->ask(std::string(kUpdateAvailableTitle), update_available_message(offered),
                                          DialogKind::Info, DialogButtons::YesNo);
  if (!accepted) {
    app->write_stdout(std::string(kDeclinedLine));
    co_return;
  }
  app->write_stdout(std::string(kConfirmedLine));
  // Made anew for each download, so the byte count starts from zero.
  ChunkCallback on_chunk = progress_reporter(app);
  FinishCallback on_finish = [app] { app->write_stdout(std::string(kDownloadCompletedLine)); };
  UpdateResult<void> installed =
      co_await updater->download_and_install(std::move(offer), std::move(on_chunk), std::move(on_finish));
  if (!installed) {
    app->write_stderr(install_failed_line(installed.error().message));
    co_await app->ask(std::string(kUpdateErrorTitle), install_failed_message(installed.error().message),
                      DialogKind::Error, DialogButtons::Ok);
    co_return;
  }
  app->write_stdout(std::string(kInstalledLine));
  co_await app->ask(std::string(kUpdateCompleteTitle), std::string(kUpdateCompleteMessage), DialogKind::Info,
                    DialogButtons::Ok);
  app->write_stdout(std::string(kRestartingLine));
  // Reaching the next line means the restart failed; the string returned is the reason.
  const std::string failure = app->restart();
  app->write_stderr(restart_failed_line(failure));
}

}  // namespace brindle::desktop::updater
