/*
 * Fetches the update document, compares its version with the running one and, for an accepted
 * offer, downloads the package to a staged file, verifies it and installs it. The blocking methods
 * do the work in that order and return the first failure they meet. The coroutines run them on the
 * blocking pool with a copy of the updater and a shared flag, which is raised when the awaiting
 * frame goes away. An Updater comes from create(), so version, key and endpoint are ready before
 * the first request.
 */
#include "updater/updater.hpp"

#include <memory>

#include <fmt/format.h>

#include "runtime/runtime.hpp"

namespace brindle::desktop::updater {
namespace {

using namespace std::chrono_literals;

// Collects the body in memory under a size limit that is checked twice: against the announced
// length, and against the bytes that really arrive, since the length may be absent.
class DocumentSink : public utils::BodySink {
 public:
  Result<void> begin(const utils::HttpHead& head) override {
    if (head.content_length && *head.content_length > kMaxDocumentBytes) return too_large();
    return {};
  }
  Result<void> write(std::string_view chunk) override {
    // Checked before the append, so body_ never exceeds the limit; a body of exactly
    // kMaxDocumentBytes passes.
    if (body_.size() + chunk.size() > kMaxDocumentBytes) return too_large();
    body_.append(chunk);
    return {};
  }
  std::string take() { return std::move(body_); }

 private:
  static Result<void> too_large() {
    return unexpected(BrindleError::network(fmt::format("the update document is larger than {} bytes", kMaxDocumentBytes)));
  }
  std::string body_;
};

// Set when the awaiting task's frame goes away, so that a blocking transfer
// whose result no one waits for stops instead of holding a pool thread.
class AbandonOnExit {
 public:
  AbandonOnExit() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  AbandonOnExit(const AbandonOnExit&) = delete;
  AbandonOnExit& operator=(const AbandonOnExit&) = delete;
  // Relaxed order is enough, because the flag publishes no other data.
  ~AbandonOnExit() { flag_->store(true, std::memory_order_relaxed); }
  // Shares ownership, so the flag stays valid for a pool thread that is still running after this
  // guard is destroyed.
  std::shared_ptr<const std::atomic<bool>> flag() const { return flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace

utils::TransferRules update_transfer_rules(bool allow_loopback_http) {
  return utils::TransferRules{
      .schemes = allow_loopback_http ? utils::SchemeRule::HttpsOrLoopbackHttp : utils::SchemeRule::HttpsOnly,
      .max_redirects = 5,
      .deadline = std::nullopt,
      .connect_timeout = 10s,
      .low_speed = utils::LowSpeedLimit{.bytes_per_second = 1024, .period = 30s},
  };
}

UpdateResult<Updater> Updater::create(UpdaterSettings settings) {
  if (!settings.endpoint || settings.endpoint->empty()) return update_failure("no update endpoint is configured");
  auto current = parse_semantic_version(settings.current_version);
  if (!current) {
    return update_failure(fmt::format("the running version '{}' is not a semantic version", settings.current_version));
  }
  auto key = parse_public_key(settings.public_key);
  if (!key) return error::unexpected(std::move(key).error());
  // Rendered while settings still holds the endpoint; the return statement moves settings away.
  std::string endpoint = render_endpoint(*settings.endpoint);
  return Updater(std::move(settings), std::move(endpoint), std::move(*current), *key);
}

UpdateResult<std::optional<UpdateOffer>> Updater::check_blocking(const std::atomic<bool>* abandoned) const {
  DocumentSink sink;
  auto fetched = utils::http_get(endpoint_, update_transfer_rules(settings_.allow_loopback_http), sink, abandoned);
  if (!fetched) return update_failure(engine_failure_text(fetched.error()));
  auto release = parse_update_document(sink.take());
  if (!release) return error::unexpected(std::move(release).error());
  // An equal version is no offer, nor is one that differs only in build metadata: 1.0.1+5 over a
  // running 1.0.1 gives an empty optional, which is a success and not a failure.
  if (!is_newer(release->version, current_)) return std::optional<UpdateOffer>{};
  return std::optional<UpdateOffer>(UpdateOffer{settings_.current_version, std::move(*release)});
}

UpdateResult<DownloadedUpdate> Updater::download_blocking(const UpdateOffer& offer, const ChunkCallback& on_chunk,
                                                         const FinishCallback& on_finish,
                                                         const std::atomic<bool>* abandoned) const {
  auto root = locate_update_root(settings_.start_path);
  if (!root) return error::unexpected(std::move(root).error());
  {
    // The lock lives only in this block, so it covers the clean-up and is not carried through the
    // long download.
    auto lock = UpdateRootLock::take(*root);
    if (!lock) return error::unexpected(std::move(lock).error());
    remove_leftovers(*root, settings_.current_version);
  }
  auto package = StagedPackage::create(*root);
  if (!package) return error::unexpected(std::move(package).error());
  auto digest = download_package(offer.release.url, update_transfer_rules(settings_.allow_loopback_http), *package,
                                 on_chunk, on_finish, abandoned);
  if (!digest) return error::unexpected(std::move(digest).error());

  auto signature = parse_signature(offer.release.signature);
  if (!signature) return error::unexpected(std::move(signature).error());
  const StagedPackage& staged = *package;
  // The package is read back from the staged file in pieces instead of being held in memory. The
  // lambda refers to package, so it must not be called after the move in the return statement.
  PackageBytes bytes{.digest = *digest,
                     .read_pieces = [&staged](const PieceSink& piece) { return read_staged(staged, piece); }};
  if (auto verified = verify_package(key_, *signature, bytes, offer.release.version_text); !verified) {
    return error::unexpected(std::move(verified).error());
  }
  return DownloadedUpdate{std::move(*root), offer.release.version_text, std::move(*package)};
}

UpdateResult<void> Updater::install_blocking(const DownloadedUpdate& update) {
  return install_version(update.root, update.version, update.package.path());
}

UpdateResult<void> Updater::download_and_install_blocking(const UpdateOffer& offer, const ChunkCallback& on_chunk,
                                                          const FinishCallback& on_finish,
                                                          const std::atomic<bool>* abandoned) const {
  auto downloaded = download_blocking(offer, on_chunk, on_finish, abandoned);
  if (!downloaded) return error::unexpected(std::move(downloaded).error());
  // The staged file goes when downloaded is dropped, so downloaded has to live until the
  // installation returns.
  return install_blocking(*downloaded);
}

runtime::Task<UpdateResult<std::optional<UpdateOffer>>> Updater::check() const {
  // Lives in the coroutine frame, so it raises the flag after a normal end and also when the frame
  // is destroyed while suspended at the co_await.
  AbandonOnExit guard;
  auto call = [self = *this, abandoned = guard.flag()] { return self.check_blocking(abandoned.get()); };
  UpdateResult<std::optional<UpdateOffer>> checked = co_await runtime::run_blocking(std::move(call));
  co_return checked;
}

runtime::Task<UpdateResult<void>> Updater::download_and_install(UpdateOffer offer, ChunkCallback on_chunk,
                                                                FinishCallback on_finish) const {
  AbandonOnExit guard;
  // The lambda owns everything the transfer uses, because the frame may be gone before the pool
  // thread stops. The callbacks can still run in that time, so whatever they refer to must outlive
  // this task.
  auto call = [self = *this, offer = std::move(offer), on_chunk = std::move(on_chunk),
               on_finish = std::move(on_finish), abandoned = guard.flag()] {
    return self.download_and_install_blocking(offer, on_chunk, on_finish, abandoned.get());
  };
  UpdateResult<void> installed = co_await runtime::run_blocking(std::move(call));
  co_return installed;
}

}  // namespace brindle::desktop::updater
