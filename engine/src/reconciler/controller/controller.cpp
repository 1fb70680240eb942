/*
 * Builds the controller's shared state and keeps its two in-memory records: the outcome of each
 * service's archive download, and its last failed start. Download records sit behind an async
 * lock, so reading one may suspend the caller; failed starts use a plain mutex, held only for a
 * map access without suspending. The paths built here decide where a service's files and its
 * unpacked archives live.
 */
#include "reconciler/controller/controller.hpp"

#include "reconciler/state/marker_files.hpp"

namespace brindle::reconciler {

// The maps and locks are shared pointers because a download task keeps its own copies, so they
// stay valid for as long as it runs. They also let the const methods change them.
ServiceController::ServiceController(std::shared_ptr<InstanceStore> store, std::filesystem::path data_dir,
                                     std::filesystem::path cache_dir, utils::os::System system, ServiceLocks locks)
    : store_(std::move(store)),
      data_dir_(std::move(data_dir)),
      cache_dir_(std::move(cache_dir)),
      static_servers_(std::make_shared<StaticServersLock>()),
      download_results_(std::make_shared<DownloadResultsLock>()),
      download_tasks_(std::make_shared<DownloadTasks>()),
      failed_starts_(std::make_shared<FailedStarts>()),
      start_gate_(std::make_shared<runtime::AsyncRwLock<>>()),
      system_(std::move(system)),
      locks_(std::move(locks)) {}

runtime::Task<bool> ServiceController::is_downloading(std::string name) const {
  auto results = co_await download_results_->read();
  auto it = results->find(name);
  co_return it != results->end() && it->second.kind == DownloadResult::Kind::InProgress;
}

runtime::Task<void> ServiceController::set_download_result(std::string name, DownloadResult result) const {
  auto results = co_await download_results_->write();
  results->insert_or_assign(std::move(name), std::move(result));
}

runtime::Task<void> ServiceController::clear_download_result(std::string name) const {
  auto results = co_await download_results_->write();
  results->erase(name);
}

runtime::Task<std::optional<DownloadResult>> ServiceController::download_result(std::string name) const {
  auto results = co_await download_results_->read();
  auto it = results->find(name);
  if (it == results->end()) co_return std::nullopt;
  // Copied while the read guard is held: a reference could dangle after a later write.
  co_return it->second;
}

void ServiceController::note_failed_start(const manifest::Service& service, std::string text) const {
  failed_starts_->note(service.name, FailedStart{std::move(text), service.calculate_runtime_hash()});
}

std::optional<std::string> ServiceController::last_failed_start(const std::string& name,
                                                                const std::string& runtime_hash) const {
  std::lock_guard lock(failed_starts_->mutex);
  auto it = failed_starts_->by_name.find(name);
  // A failure noted under hash "a1" is not reported for a declaration whose hash is "b2".
  if (it == failed_starts_->by_name.end() || it->second.runtime_hash != runtime_hash) return std::nullopt;
  return it->second.text;
}

std::filesystem::path ServiceController::service_dir(std::string_view name) const {
  return data_dir_ / kServicesDirName / name;
}

std::filesystem::path ServiceController::service_cache_dir(const manifest::Service& service) const {
  // A changed source gets a new directory, so a tree unpacked from the old one is not found.
  // download_and_extract builds this same path itself; change both together.
  return cache_dir_ / kServicesDirName / service.name / service.calculate_source_hash();
}

}  // namespace brindle::reconciler
