// The background download and extraction of a service's archive.
#include <filesystem>
#include <system_error>

#include "utils/archive/archive.hpp"
#include "reconciler/controller/controller.hpp"
#include "reconciler/state/marker_files.hpp"
#include "runtime/runtime.hpp"
#include "utils/net/downloader.hpp"
#include "utils/net/fetch_client.hpp"
#include "utils/net/redact.hpp"
#include "utils/os/memory.hpp"
#include "utils/os/private_files.hpp"
#include "utils/log/log.hpp"

namespace brindle::reconciler {
namespace {

namespace fs = std::filesystem;


struct DownloadJob {
  std::string name;
  std::string source;
  // The declaration it was started for, whose failed start a failure is.
  std::string runtime_hash;
  std::shared_ptr<FailedStarts> failed_starts;
  std::shared_ptr<DownloadResultsLock> results;
  fs::path cache_dir;
  fs::path extracted;
  std::shared_ptr<DownloadTasks> tasks;
  runtime::WriteGuard<std::monostate> finished;
};

// Held by each download task, however it ends. The last of a batch gives
// back what the downloads freed: their frames and pipe buffers, freed in the
// arenas of whichever threads ran them, stay resident in pieces otherwise,
// each below what a trim waits for, and the daemon then idles for days.
class RunningDownload {
 public:
  explicit RunningDownload(std::shared_ptr<DownloadTasks> tasks) : tasks_(std::move(tasks)) {
    std::lock_guard guard(tasks_->mutex);
    ++tasks_->running;
  }
  RunningDownload(const RunningDownload&) = delete;
  RunningDownload& operator=(const RunningDownload&) = delete;
  ~RunningDownload() {
    bool last = false;
    {
      std::lock_guard guard(tasks_->mutex);
      last = --tasks_->running == 0;
    }
    if (last) utils::os::release_free_memory_now();
  }

 private:
  std::shared_ptr<DownloadTasks> tasks_;
};

// A failed download leaves nothing in the cache: no archive, no tree, no
// empty directories of the service.
void remove_failed_cache(const DownloadJob& job) {
  std::error_code ec;
  fs::remove_all(job.cache_dir, ec);
  if (ec) log::warn(kControllerTarget, "Failed to remove cache of service '{}': {}", job.name, ec.message());
  fs::remove(job.cache_dir.parent_path(), ec);  // only when empty
}

runtime::Task<void> record(const DownloadJob& job, DownloadResult result) {
  if (result.kind == DownloadResult::Kind::Failed) {
    remove_failed_cache(job);
    // Before the in-progress record goes: the status shows the failure from
    // here on, with no Stopped between it and the retry.
    job.failed_starts->note(job.name, FailedStart{result.error, job.runtime_hash});
  }
  auto results = co_await job.results->write();
  results->insert_or_assign(job.name, std::move(result));
}

// The failure text of a download: an archive write failure is the I/O
// error's text alone, every other failure the error's display text.
std::string download_failure_text(const BrindleError& e) {
  if (e.kind() == BrindleError::Kind::Io) return e.io_error().to_string();
  return e.to_string();
}

runtime::Task<void> download_task(DownloadJob job) {
  RunningDownload running(job.tasks);
  const std::string file_name = archive_file_name(job.source);
  const fs::path archive_path = job.cache_dir / file_name;
  // Both run in the fetch helper: the archive streamed into a temporary file
  // and renamed once complete (an interrupted transfer never leaves a file
  // that counts as complete), then unpacked beside `extracted` and renamed
  // into place when complete. Cancelling this task ends the helper first.
  utils::FetchCommand command;
  command.mode = utils::FetchMode::Unpack;
  if (!path_exists(archive_path)) command.url = job.source;
  command.path = archive_path;
  command.file_name = file_name;
  command.destination = job.extracted;
  command.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(utils::Downloader::kDefaultTimeout);

  utils::FetchObserver observer;
  observer.stage = [&](std::string_view stage) {
    if (stage == "downloaded") {
      log::info(kControllerTarget, "Downloaded archive for service '{}' to: {}", job.name, archive_path.string());
    } else if (stage == "extracting") {
      log::info(kControllerTarget, "Extracting archive for service '{}'", job.name);
    }
  };
  observer.progress = [&](const utils::FetchProgress& p) {
    log::debug(kControllerTarget, "Download of service '{}': {} of {} bytes", job.name, p.received,
               p.total ? std::to_string(*p.total) : std::string("?"));
  };
  auto fetched = co_await utils::run_fetch(std::move(command), std::move(observer));
  if (!fetched) {
    const auto& failure = fetched.error();
    if (failure.stage == utils::FetchStage::Download) {
      std::string text = download_failure_text(failure.error);
      log::warn(kControllerTarget, "Download failed for service '{}': {}", job.name, text);
      co_await record(job, DownloadResult::failed(std::move(text)));
    } else {
      const std::string& text = failure.error.message();
      log::warn(kControllerTarget, "Extraction failed for service '{}': {}", job.name, text);
      co_await record(job, DownloadResult::failed(text));
    }
    co_return;
  }
  log::info(kControllerTarget, "Service '{}' download and extraction complete: {}", job.name,
            job.extracted.string());
  co_await record(job, DownloadResult::completed(job.extracted));
}

}  // namespace

runtime::Task<Result<fs::path>> ServiceController::download_and_extract(manifest::Service service) const {
  const std::string hash = service.calculate_source_hash();
  const fs::path cache_dir = cache_dir_ / kServicesDirName / service.name / hash;
  const fs::path extracted = cache_dir / "extracted";

  if (path_exists(extracted)) {
    log::debug(kControllerTarget, "Service '{}' already extracted at: {} (source hash: {})", service.name,
               extracted.string(), hash);
    co_await clear_download_result(service.name);
    co_return extracted;
  }

  // The lookup and the InProgress record are one step under the write lock,
  // so two overlapping calls never start two tasks for one service.
  {
    auto results = co_await download_results_->write();
    auto it = results->find(service.name);
    if (it != results->end()) {
      switch (it->second.kind) {
        case DownloadResult::Kind::Completed: {
          // A tree of an earlier source (the source changed meanwhile) is
          // not returned: the current source is fetched instead.
          if (it->second.path != extracted) break;
          fs::path path = it->second.path;
          results->erase(it);
          results.unlock();
          log::debug(kControllerTarget, "Service '{}' download completed earlier, returning path: {}", service.name,
                     path.string());
          co_return path;
        }
        case DownloadResult::Kind::InProgress:
          results.unlock();
          log::debug(kControllerTarget, "Service '{}' download already in progress, waiting", service.name);
          co_return unexpected(BrindleError::service(service.name, std::string(kDownloadInProgress)));
        case DownloadResult::Kind::Failed:
          log::debug(kControllerTarget, "Service '{}' download failed earlier: {}, retrying", service.name,
                     it->second.error);
          break;
      }
    }
    results->insert_or_assign(service.name, DownloadResult::in_progress());
  }

  const std::error_code ec = utils::os::create_private_directories(cache_dir);
  if (ec) {
    std::string text = error::IoError{ec, {}}.to_string();
    co_await set_download_result(service.name, DownloadResult::failed(text));
    co_return unexpected(BrindleError::file_system(cache_dir, fmt::format("Failed to create cache directory: {}", text)));
  }

  log::info(kControllerTarget, "Downloading service '{}' from: {}", service.name, utils::redact_url(service.source));
  auto ex = co_await runtime::asio::this_coro::executor;
  auto finished = std::make_shared<runtime::AsyncRwLock<>>();
  DownloadJob job{service.name, service.source,  service.calculate_runtime_hash(), failed_starts_,
                  download_results_, cache_dir, extracted, download_tasks_, *finished->try_write()};
  auto task = runtime::spawn(ex, download_task(std::move(job)));
  {
    std::lock_guard guard(download_tasks_->mutex);
    // A finished task's handle is replaced (detaching nothing that runs).
    download_tasks_->tasks.insert_or_assign(service.name,
                                            DownloadTasks::Entry{std::move(task), cache_dir, std::move(finished)});
  }
  co_return unexpected(BrindleError::service(service.name, std::string(kDownloadStarted)));
}

runtime::Task<void> ServiceController::wait_for_download(std::string name) const {
  std::shared_ptr<runtime::AsyncRwLock<>> finished;
  {
    std::lock_guard guard(download_tasks_->mutex);
    if (auto it = download_tasks_->tasks.find(name); it != download_tasks_->tasks.end()) finished = it->second.finished;
  }
  if (finished) {
    auto done = co_await finished->read();
  }
}

}  // namespace brindle::reconciler

namespace brindle::reconciler {
namespace {

using TakenTasks = std::unordered_map<std::string, DownloadTasks::Entry>;

// Ends the tasks taken out of the map. Their in-progress records go last:
// until then a start of the same service finds the download in progress and
// starts no other task that the cache's removal could pull files from under.
runtime::Task<void> cancel_taken(TakenTasks tasks, std::shared_ptr<DownloadResultsLock> results) {
  std::vector<std::string> cancelled;
  for (auto& [name, entry] : tasks) {
    if (entry.task.is_finished()) continue;
    log::info(kControllerTarget, "Cancelling download for service '{}'", name);
    entry.task.abort();
    // The join returns once the task's fetch helper has ended (asked to
    // stop, then killed): nothing writes into the cache after this.
    auto joined = co_await std::move(entry.task).join();
    (void)joined;
    remove_failed_cache(DownloadJob{name, {}, {}, {}, {}, entry.cache_dir, {}, {}, {}});
    cancelled.push_back(name);
  }
  if (cancelled.empty()) co_return;
  auto recorded = co_await results->write();
  for (const auto& name : cancelled) {
    auto it = recorded->find(name);
    if (it != recorded->end() && it->second.kind == DownloadResult::Kind::InProgress) recorded->erase(it);
  }
}

}  // namespace

runtime::Task<void> ServiceController::cancel_downloads() const {
  TakenTasks tasks;
  {
    std::lock_guard guard(download_tasks_->mutex);
    tasks.swap(download_tasks_->tasks);
  }
  co_await cancel_taken(std::move(tasks), download_results_);
}

runtime::Task<void> ServiceController::cancel_downloads_of(std::vector<std::string> names) const {
  TakenTasks tasks;
  {
    std::lock_guard guard(download_tasks_->mutex);
    for (const auto& name : names) {
      if (auto node = download_tasks_->tasks.extract(name)) tasks.insert(std::move(node));
    }
  }
  co_await cancel_taken(std::move(tasks), download_results_);
}

}  // namespace brindle::reconciler
