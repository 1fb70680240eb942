/*
 * Lets the page check for, download and install an update in separate calls that share one
 * UpdaterKind. A check leaves its offer there, a download uses that offer (or checks first) and
 * leaves the package, and an install takes the package away. The slow work runs on the blocking
 * pool, and the mutex is held just to read or write the shared fields, not during a check, a
 * download or an install.
 */
#include "commands/updater.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "runtime/runtime.hpp"
#include "updater/check_for_updates.hpp"
#include "updater/updater.hpp"
#include "utils/formats/json_writer.hpp"

namespace brindle::desktop::shell {
namespace {

using updater::DownloadedUpdate;
using updater::UpdateOffer;

// What the page's calls leave for the next one: the last offer and the
// package downloaded for it.
struct UpdaterKind {
  // Set once before the handlers exist and not changed after, so it is read without the mutex.
  ApplicationUpdateShell application_update_shell;
  // Guards `offer` and `downloaded`, which calls on different pool threads may touch at once.
  std::mutex mutex;
  std::optional<UpdateOffer> offer;
  std::shared_ptr<DownloadedUpdate> downloaded;
};

using Kind = std::shared_ptr<UpdaterKind>;

std::shared_ptr<updater::UpdateShell> shell_of(const shell::CommandCall& call, const UpdaterKind& kind) {
  return kind.application_update_shell(shell::AppHandle(call.app));
}

std::string offer_json(const UpdateOffer& offer) {
  utils::JsonWriter out;
  out.begin_object()
      .field("currentVersion", offer.current_version)
      .field("version", offer.release.version_text)
      .field("date", offer.release.date)
      .field("notes", offer.release.notes)
      .end_object();
  return out.take();
}

// The offer, asked for again when the page checked never.
updater::UpdateResult<std::optional<UpdateOffer>> current_offer(const updater::Updater& updater, UpdaterKind& kind) {
  {
    // The block ends the lock before the check below, so a slow check holds up no other call. Two
    // downloads without an offer may thus both check; the later result stays.
    std::lock_guard lock(kind.mutex);
    if (kind.offer) return kind.offer;
  }
  auto checked = updater.check_blocking(nullptr);
  // A failed or empty check stores nothing, so the next download asks again.
  if (checked && *checked) {
    std::lock_guard lock(kind.mutex);
    kind.offer = **checked;
  }
  return checked;
}

runtime::Task<shell::CommandAnswer> check(shell::CommandCall call, Kind kind) {
  auto update_shell = shell_of(call, *kind);
  // The settings are read here, before the work moves to the pool, and travel in it by value.
  auto work = [settings = update_shell->updater_settings(), kind]() -> shell::CommandAnswer {
    auto created = updater::Updater::create(settings);
    if (!created) return error::unexpected(created.error().message);
    auto checked = created->check_blocking(nullptr);
    if (!checked) return error::unexpected(checked.error().message);
    std::lock_guard lock(kind->mutex);
    // Finding nothing new clears an earlier offer, so that a later download does not fetch it; a
    // failed check has returned above and leaves it in place.
    kind->offer = *checked;
    return *checked ? offer_json(**checked) : std::string("null");
  };
  co_return co_await runtime::run_blocking(std::move(work));
}

shell::CommandAnswer download_blocking(const updater::UpdaterSettings& settings,
                                       const std::shared_ptr<updater::UpdateShell>& update_shell, UpdaterKind& kind) {
  auto created = updater::Updater::create(settings);
  if (!created) return error::unexpected(created.error().message);
  auto offer = current_offer(*created, kind);
  if (!offer) return error::unexpected(offer.error().message);
  if (!*offer) return error::unexpected(std::string(updater::kNoUpdatesLine));
  auto downloaded = created->download_blocking(**offer, updater::progress_reporter(update_shell), [] {}, nullptr);
  if (!downloaded) return error::unexpected(downloaded.error().message);
  std::lock_guard lock(kind.mutex);
  // Replaces a package downloaded before. When the download fails, the earlier one stays ready to
  // install.
  kind.downloaded = std::make_shared<DownloadedUpdate>(std::move(*downloaded));
  return std::string("null");
}

shell::CommandAnswer install_blocking(UpdaterKind& kind) {
  std::shared_ptr<DownloadedUpdate> downloaded;
  {
    std::lock_guard lock(kind.mutex);
    // Taken out under the lock, so two installs at once cannot both get the package: the second
    // finds null and is refused. A failed install uses it up too, and the page must download
    // again.
    downloaded = std::move(kind.downloaded);
  }
  if (!downloaded) return error::unexpected(std::string(kNoDownloadedUpdate));
  if (auto installed = updater::Updater::install_blocking(*downloaded); !installed) {
    return error::unexpected(installed.error().message);
  }
  return std::string("null");
}

runtime::Task<shell::CommandAnswer> download(shell::CommandCall call, Kind kind, bool install) {
  auto update_shell = shell_of(call, *kind);
  // The work keeps `update_shell` and `kind` alive until it ends, since progress is reported
  // through the one and the package stored in the other.
  auto work = [settings = update_shell->updater_settings(), update_shell, kind, install]() -> shell::CommandAnswer {
    auto downloaded = download_blocking(settings, update_shell, *kind);
    // A failed download ends here with its own error, so the install step never falls back on a
    // package from an earlier call.
    if (!downloaded || !install) return downloaded;
    return install_blocking(*kind);
  };
  co_return co_await runtime::run_blocking(std::move(work));
}

runtime::Task<shell::CommandAnswer> install(shell::CommandCall, Kind kind) {
  auto work = [kind]() -> shell::CommandAnswer { return install_blocking(*kind); };
  co_return co_await runtime::run_blocking(std::move(work));
}

}  // namespace

shell::CommandTable updater_commands(ApplicationUpdateShell application_update_shell) {
  // Shared by the four handlers and by work still running, so the state outlives the table if need
  // be.
  auto kind = std::make_shared<UpdaterKind>();
  kind->application_update_shell = std::move(application_update_shell);
  shell::CommandTable table;
  table["plugin:updater|check"] = [kind](shell::CommandCall call) { return check(std::move(call), kind); };
  table["plugin:updater|download"] = [kind](shell::CommandCall call) { return download(std::move(call), kind, false); };
  table["plugin:updater|install"] = [kind](shell::CommandCall call) { return install(std::move(call), kind); };
  table["plugin:updater|download_and_install"] = [kind](shell::CommandCall call) {
    return download(std::move(call), kind, true);
  };
  return table;
}

}  // namespace brindle::desktop::shell
