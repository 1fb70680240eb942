#include "orchestrator/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "utils/log/log.hpp"
#include "utils/os/private_files.hpp"
#include "utils/text/time.hpp"

namespace brindle::orchestrator {
namespace {

constexpr std::string_view kTarget = "brindle::orchestrator::store";

constexpr std::string_view kManifestPrefix = "manifest:";
// ':' sorts below '~', so every "manifest:" key lies in [kRangeBegin, kRangeEnd).
constexpr std::string_view kRangeBegin = "manifest:";
constexpr std::string_view kRangeEnd = "manifest~";
constexpr std::string_view kOverridesKey = "service_overrides";

// A second writer (another engine process, a harness command) waits this
// long for the write lock before its transaction fails.
constexpr int kBusyTimeoutMs = 10000;
// Idle connections kept for reuse.
constexpr std::size_t kPoolSize = 4;

namespace prefix {
constexpr std::string_view kCreateDirectory = "Failed to create database directory: ";
constexpr std::string_view kCreateDatabase = "Failed to create database: ";
constexpr std::string_view kBeginWrite = "Failed to begin write transaction: ";
constexpr std::string_view kBeginRead = "Failed to begin read transaction: ";
constexpr std::string_view kOpenTable = "Failed to open table: ";
constexpr std::string_view kCommit = "Failed to commit transaction: ";
constexpr std::string_view kScanManifests = "Failed to scan manifests: ";
constexpr std::string_view kReadManifestItem = "Failed to read manifest item: ";
constexpr std::string_view kDeserializeManifest = "Failed to deserialize manifest: ";
constexpr std::string_view kStoreManifest = "Failed to store manifest: ";
constexpr std::string_view kRemoveOldManifest = "Failed to remove old manifest: ";
constexpr std::string_view kCommitCleanup = "Failed to commit cleanup transaction: ";
constexpr std::string_view kReadOverrides = "Failed to read service overrides: ";
constexpr std::string_view kDeserializeOverrides = "Failed to deserialize service overrides: ";
constexpr std::string_view kStoreOverrides = "Failed to store service overrides: ";
constexpr std::string_view kRemoveOverrides = "Failed to remove service overrides: ";
constexpr std::string_view kRangeIterator = "Failed to create range iterator: ";
constexpr std::string_view kReadResetItem = "Failed to read item during reset: ";
constexpr std::string_view kCommitReset = "Failed to commit reset transaction: ";
}  // namespace prefix

constexpr std::string_view kClosed = "the database is closed";

BrindleError failure(std::string_view prefix, std::string_view detail) {
  std::string message(prefix);
  message.append(detail);
  return BrindleError::state(std::move(message));
}

std::string db_error(sqlite3* db) { return db != nullptr ? sqlite3_errmsg(db) : "out of memory"; }

// One prepared statement, finalised on every path.
class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  bool prepare(sqlite3* db, std::string_view sql) {
    return sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) == SQLITE_OK;
  }
  // Text bound by value: a version may hold quotes, '%' or anything else.
  bool bind_text(int index, std::string_view text) {
    return sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) ==
           SQLITE_OK;
  }
  bool bind_int(int index, int value) { return sqlite3_bind_int(stmt_, index, value) == SQLITE_OK; }
  bool bind_blob(int index, std::string_view bytes) {
    return sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT) ==
           SQLITE_OK;
  }
  int step() { return sqlite3_step(stmt_); }
  std::string_view column(int index) const {
    const void* data = sqlite3_column_blob(stmt_, index);
    const int size = sqlite3_column_bytes(stmt_, index);
    if (data == nullptr || size <= 0) return {};
    return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// A transaction that rolls back unless committed.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (open_) exec(db_, "ROLLBACK");
  }
  // IMMEDIATE takes the write lock at once, so a second writer waits in
  // the busy handler rather than failing half-way.
  bool begin_write() { return open_ = exec(db_, "BEGIN IMMEDIATE"); }
  bool begin_read() { return open_ = exec(db_, "BEGIN DEFERRED"); }
  bool commit() {
    if (!exec(db_, "COMMIT")) return false;
    open_ = false;
    return true;
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};

void close_db(sqlite3* db) { sqlite3_close_v2(db); }

// Before the library's first use. Each connection would otherwise take a
// block of twenty cache pages at its first read, resident in the pool for
// the daemon's life whatever the database's size; pages one at a time.
void configure_library() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0); });
}

// Opens a connection and proves the file is a database before anything
// could write to it.
error::Expected<sqlite3*, std::string> open_connection(const std::filesystem::path& path) {
  configure_library();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    std::string text = db != nullptr ? db_error(db) : sqlite3_errstr(rc);
    close_db(db);
    return error::unexpected(std::move(text));
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  const bool ready = exec(db, "SELECT count(*) FROM sqlite_master") && exec(db, "PRAGMA journal_mode=WAL") &&
                     exec(db, "PRAGMA synchronous=FULL");
  if (!ready) {
    std::string text = db_error(db);
    close_db(db);
    return error::unexpected(std::move(text));
  }
  return db;
}

// The file made 0600 before the database library creates it with its own mode.
Result<void> create_file_if_missing(const std::filesystem::path& path) {
  int fd = utils::os::open_private_file(path, O_WRONLY | O_CREAT | O_EXCL);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == EEXIST) return {};
  return unexpected(failure(prefix::kCreateDatabase, error::IoError::from_errno(errno).to_string()));
}

Result<void> create_table(sqlite3* db) {
  Transaction txn(db);
  if (!txn.begin_write()) return unexpected(failure(prefix::kBeginWrite, db_error(db)));
  if (!exec(db, "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID")) {
    return unexpected(failure(prefix::kOpenTable, db_error(db)));
  }
  if (!txn.commit()) return unexpected(failure(prefix::kCommit, db_error(db)));
  return {};
}

struct Entry {
  std::string key;
  manifest::Manifest manifest;
};

// One entry's place in the history, known without its manifest.
struct Ranked {
  std::string key;
  std::optional<utils::Timestamp> applied_at;
};

// applied_at descending, entries without one last; a stable sort keeps equal
// times in the key order of the scan.
bool ranks_before(const std::optional<utils::Timestamp>& a, const std::optional<utils::Timestamp>& b) {
  if (a && b) return *a > *b;
  return a.has_value() && !b.has_value();
}

void sort_history(std::vector<Entry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return ranks_before(a.manifest.applied_at, b.manifest.applied_at);
  });
}

void sort_history(std::vector<Ranked>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Ranked& a, const Ranked& b) { return ranks_before(a.applied_at, b.applied_at); });
}

// The engine writes "applied_at" as a manifest's last member, so its row ends
// in `,"applied_at":"<time>"}`: the ranking reads those last bytes only,
// never the manifest (which may be megabytes). An unescaped quote cannot
// stand inside a string, and the last brace of a document closes its
// outermost object, so such an end is the manifest's own field. Any other
// end (no time, a row another tool wrote) is decoded whole.
constexpr int kTailBytes = 64;
constexpr std::string_view kAppliedAtMember = R"(,"applied_at":")";

std::optional<utils::Timestamp> applied_at_from_tail(std::string_view tail) {
  if (!tail.ends_with("\"}")) return std::nullopt;
  tail.remove_suffix(2);
  const std::size_t at = tail.rfind(kAppliedAtMember);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view text = tail.substr(at + kAppliedAtMember.size());
  if (text.find_first_of("\"\\") != std::string_view::npos) return std::nullopt;
  auto parsed = utils::parse_rfc3339(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace

struct Store::Impl {
  std::filesystem::path path;
  // Operations share it; closing and reopening take it alone.
  mutable std::shared_mutex gate;
  mutable std::mutex pool_mutex;
  mutable std::vector<sqlite3*> idle;
  bool closed = false;
  std::function<void()> disk_full;  // set before the first operation

  ~Impl() { close_all(); }

  void close_all() const {
    std::lock_guard lock(pool_mutex);
    for (sqlite3* db : idle) close_db(db);
    idle.clear();
  }

  // A connection for one operation, given back when it ends.
  class Lease {
   public:
    Lease(const Impl& impl, sqlite3* db) : impl_(&impl), db_(db) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (db_ == nullptr) return;
      // An idle connection keeps no cache: another connection's write
      // invalidates it anyway, and a listing of the history would leave
      // megabytes in it.
      sqlite3_db_release_memory(db_);
      std::lock_guard lock(impl_->pool_mutex);
      if (impl_->idle.size() < kPoolSize) {
        impl_->idle.push_back(db_);
      } else {
        close_db(db_);
      }
    }
    sqlite3* get() const { return db_; }

   private:
    const Impl* impl_;
    sqlite3* db_;
  };

  // Runs body(db) with the gate shared and a pooled connection.
  template <class R, class F>
  Result<R> with_connection(std::string_view open_prefix, F body) const {
    std::shared_lock gate_lock(gate);
    if (closed) return unexpected(failure(open_prefix, kClosed));
    sqlite3* db = nullptr;
    {
      std::lock_guard lock(pool_mutex);
      if (!idle.empty()) {
        db = idle.back();
        idle.pop_back();
      }
    }
    if (db == nullptr) {
      auto opened = open_connection(path);
      if (!opened) return unexpected(failure(open_prefix, opened.error()));
      db = *opened;
    }
    Lease lease(*this, db);
    Result<R> result = body(db);
    if (!result && disk_full && result.error().message().ends_with(sqlite3_errstr(SQLITE_FULL))) disk_full();
    return result;
  }

  Result<void> open_file() {
    BRINDLE_TRY_VOID(create_file_if_missing(path));
    auto opened = open_connection(path);
    if (!opened) return unexpected(failure(prefix::kCreateDatabase, opened.error()));
    Lease lease(*this, *opened);
    return create_table(lease.get());
  }

  Result<std::vector<Entry>> list_entries(sqlite3* db) const {
    Transaction txn(db);
    if (!txn.begin_read()) return unexpected(failure(prefix::kBeginRead, db_error(db)));
    Statement scan;
    if (!scan.prepare(db, "SELECT key, value FROM kv WHERE key >= ?1 AND key < ?2 ORDER BY key")) {
      return unexpected(failure(prefix::kOpenTable, db_error(db)));
    }
    if (!scan.bind_text(1, kRangeBegin) || !scan.bind_text(2, kRangeEnd)) {
      return unexpected(failure(prefix::kScanManifests, db_error(db)));
    }
    std::vector<Entry> entries;
    for (;;) {
      const int rc = scan.step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return unexpected(failure(prefix::kReadManifestItem, db_error(db)));
      auto decoded = manifest::Manifest::from_json(scan.column(1));
      if (!decoded) return unexpected(failure(prefix::kDeserializeManifest, decoded.error().to_string()));
      entries.push_back(Entry{std::string(scan.column(0)), std::move(decoded).value()});
    }
    sort_history(entries);
    return entries;
  }

  // The manifest stored under `key`, decoded; none when there is no such row.
  Result<std::optional<manifest::Manifest>> read_manifest(sqlite3* db, std::string_view key) const {
    using Out = std::optional<manifest::Manifest>;
    Statement lookup;
    if (!lookup.prepare(db, "SELECT value FROM kv WHERE key = ?1")) {
      return unexpected(failure(prefix::kOpenTable, db_error(db)));
    }
    if (!lookup.bind_text(1, key)) return unexpected(failure(prefix::kReadManifestItem, db_error(db)));
    const int rc = lookup.step();
    if (rc == SQLITE_DONE) return Out();
    if (rc != SQLITE_ROW) return unexpected(failure(prefix::kReadManifestItem, db_error(db)));
    auto decoded = manifest::Manifest::from_json(lookup.column(0));
    if (!decoded) return unexpected(failure(prefix::kDeserializeManifest, decoded.error().to_string()));
    return Out(std::move(decoded).value());
  }

  // The applied time of the row under `key`, from its last bytes, else from
  // its manifest decoded.
  Result<std::optional<utils::Timestamp>> applied_at_of(sqlite3* db, std::string_view key,
                                                        std::string_view tail) const {
    if (auto at = applied_at_from_tail(tail)) return std::optional<utils::Timestamp>(*at);
    BRINDLE_TRY(stored, read_manifest(db, key));
    if (!stored) return std::optional<utils::Timestamp>();
    return stored->applied_at;
  }

  // The history in its order, inside the caller's transaction.
  Result<std::vector<Ranked>> rank_entries(sqlite3* db) const {
    std::vector<std::pair<std::string, std::string>> tails;
    {
      Statement scan;
      if (!scan.prepare(db, "SELECT key, substr(value, ?3) FROM kv WHERE key >= ?1 AND key < ?2 ORDER BY key")) {
        return unexpected(failure(prefix::kOpenTable, db_error(db)));
      }
      if (!scan.bind_text(1, kRangeBegin) || !scan.bind_text(2, kRangeEnd) || !scan.bind_int(3, -kTailBytes)) {
        return unexpected(failure(prefix::kScanManifests, db_error(db)));
      }
      for (;;) {
        const int rc = scan.step();
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return unexpected(failure(prefix::kReadManifestItem, db_error(db)));
        tails.emplace_back(scan.column(0), scan.column(1));
      }
    }
    std::vector<Ranked> ranked;
    ranked.reserve(tails.size());
    for (auto& [key, tail] : tails) {
      BRINDLE_TRY(applied_at, applied_at_of(db, key, tail));
      ranked.push_back(Ranked{std::move(key), applied_at});
    }
    sort_history(ranked);
    return ranked;
  }
};

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

void Store::on_disk_full(std::function<void()> hook) { impl_->disk_full = std::move(hook); }

const std::filesystem::path& Store::path() const { return impl_->path; }

Result<Store> Store::with_config(std::filesystem::path data_dir) {
  auto impl = std::make_unique<Impl>();
  impl->path = data_dir / kFileName;
  if (auto ec = utils::os::create_private_directories(impl->path.parent_path())) {
    return unexpected(failure(prefix::kCreateDirectory, error::IoError{ec, {}}.to_string()));
  }
  BRINDLE_TRY_VOID(impl->open_file());
  return Store(std::move(impl));
}

Result<std::vector<manifest::Manifest>> Store::list_manifests() const {
  return impl_->with_connection<std::vector<manifest::Manifest>>(
      prefix::kBeginRead, [&](sqlite3* db) -> Result<std::vector<manifest::Manifest>> {
        BRINDLE_TRY(entries, impl_->list_entries(db));
        std::vector<manifest::Manifest> out;
        out.reserve(entries.size());
        for (auto& e : entries) out.push_back(std::move(e.manifest));
        return out;
      });
}

Result<std::optional<manifest::Manifest>> Store::get_latest_manifest() const {
  using Out = std::optional<manifest::Manifest>;
  return impl_->with_connection<Out>(prefix::kBeginRead, [&](sqlite3* db) -> Result<Out> {
    Transaction txn(db);
    if (!txn.begin_read()) return unexpected(failure(prefix::kBeginRead, db_error(db)));
    BRINDLE_TRY(ranked, impl_->rank_entries(db));
    if (ranked.empty()) return Out();
    return impl_->read_manifest(db, ranked.front().key);
  });
}

Result<bool> Store::has_manifest(std::string_view version) const {
  std::string key(kManifestPrefix);
  key.append(version);
  return impl_->with_connection<bool>(prefix::kBeginRead, [&](sqlite3* db) -> Result<bool> {
    Transaction txn(db);
    if (!txn.begin_read()) return unexpected(failure(prefix::kBeginRead, db_error(db)));
    Statement lookup;
    if (!lookup.prepare(db, "SELECT substr(value, ?2) FROM kv WHERE key = ?1")) {
      return unexpected(failure(prefix::kOpenTable, db_error(db)));
    }
    if (!lookup.bind_text(1, key) || !lookup.bind_int(2, -kTailBytes)) {
      return unexpected(failure(prefix::kReadManifestItem, db_error(db)));
    }
    const int rc = lookup.step();
    if (rc == SQLITE_DONE) return false;
    if (rc != SQLITE_ROW) return unexpected(failure(prefix::kReadManifestItem, db_error(db)));
    const std::string tail(lookup.column(0));
    BRINDLE_TRY(applied_at, impl_->applied_at_of(db, key, tail));
    return applied_at.has_value();
  });
}

Result<void> Store::append_manifest(const manifest::Manifest& input) const {
  manifest::Manifest stamped = input;
  stamped.applied_at = utils::now_utc();
  std::string key(kManifestPrefix);
  key.append(stamped.version);
  const std::string value = stamped.to_json();

  return impl_->with_connection<void>(prefix::kBeginWrite, [&](sqlite3* db) -> Result<void> {
    {
      Transaction txn(db);
      if (!txn.begin_write()) return unexpected(failure(prefix::kBeginWrite, db_error(db)));
      Statement insert;
      if (!insert.prepare(db, "INSERT OR REPLACE INTO kv (key, value) VALUES (?1, ?2)")) {
        return unexpected(failure(prefix::kOpenTable, db_error(db)));
      }
      if (!insert.bind_text(1, key) || !insert.bind_blob(2, value) || insert.step() != SQLITE_DONE) {
        return unexpected(failure(prefix::kStoreManifest, db_error(db)));
      }
      if (!txn.commit()) return unexpected(failure(prefix::kCommit, db_error(db)));
    }

    // The cleanup ranks a fresh listing; the entry just written is kept even
    // when a clock set back ranks it below ten others.
    std::vector<Ranked> entries;
    {
      Transaction txn(db);
      if (!txn.begin_read()) return unexpected(failure(prefix::kBeginRead, db_error(db)));
      BRINDLE_TRY(ranked, impl_->rank_entries(db));
      entries = std::move(ranked);
    }
    if (entries.size() <= kHistoryLimit) return {};
    const bool ours_listed =
        std::any_of(entries.begin(), entries.end(), [&](const Ranked& e) { return e.key == key; });
    const std::size_t others_kept = ours_listed ? kHistoryLimit - 1 : kHistoryLimit;
    std::vector<std::string> removed;
    std::size_t kept = 0;
    for (const auto& e : entries) {
      if (e.key == key) continue;
      if (kept < others_kept) {
        ++kept;
      } else {
        removed.push_back(e.key);
      }
    }
    Transaction txn(db);
    if (!txn.begin_write()) return unexpected(failure(prefix::kBeginWrite, db_error(db)));
    for (const auto& k : removed) {
      Statement one;
      if (!one.prepare(db, "DELETE FROM kv WHERE key = ?1") || !one.bind_text(1, k) || one.step() != SQLITE_DONE) {
        return unexpected(failure(prefix::kRemoveOldManifest, db_error(db)));
      }
    }
    if (!txn.commit()) return unexpected(failure(prefix::kCommitCleanup, db_error(db)));
    log::debug(kTarget, "Cleaned up {} old manifest(s), keeping latest {}", removed.size(), kHistoryLimit);
    return {};
  });
}

Result<std::optional<manifest::ServiceOverrides>> Store::get_service_overrides() const {
  using Out = std::optional<manifest::ServiceOverrides>;
  return impl_->with_connection<Out>(prefix::kBeginRead, [&](sqlite3* db) -> Result<Out> {
    Transaction txn(db);
    if (!txn.begin_read()) return unexpected(failure(prefix::kBeginRead, db_error(db)));
    Statement lookup;
    if (!lookup.prepare(db, "SELECT value FROM kv WHERE key = ?1")) {
      return unexpected(failure(prefix::kOpenTable, db_error(db)));
    }
    if (!lookup.bind_text(1, kOverridesKey)) return unexpected(failure(prefix::kReadOverrides, db_error(db)));
    const int rc = lookup.step();
    if (rc == SQLITE_DONE) return Out();
    if (rc != SQLITE_ROW) return unexpected(failure(prefix::kReadOverrides, db_error(db)));
    auto decoded = manifest::ServiceOverrides::from_json(lookup.column(0));
    if (!decoded) return unexpected(failure(prefix::kDeserializeOverrides, decoded.error().to_string()));
    return Out(std::move(decoded).value());
  });
}

Result<void> Store::set_service_overrides(const manifest::ServiceOverrides& overrides) const {
  const std::string value = overrides.to_json();
  BRINDLE_TRY_VOID(impl_->with_connection<void>(prefix::kBeginWrite, [&](sqlite3* db) -> Result<void> {
    Transaction txn(db);
    if (!txn.begin_write()) return unexpected(failure(prefix::kBeginWrite, db_error(db)));
    Statement insert;
    if (!insert.prepare(db, "INSERT OR REPLACE INTO kv (key, value) VALUES (?1, ?2)")) {
      return unexpected(failure(prefix::kOpenTable, db_error(db)));
    }
    if (!insert.bind_text(1, kOverridesKey) || !insert.bind_blob(2, value) || insert.step() != SQLITE_DONE) {
      return unexpected(failure(prefix::kStoreOverrides, db_error(db)));
    }
    if (!txn.commit()) return unexpected(failure(prefix::kCommit, db_error(db)));
    return {};
  }));
  log::debug(kTarget, "Stored service overrides");
  return {};
}

Result<void> Store::clear_service_overrides() const {
  BRINDLE_TRY_VOID(impl_->with_connection<void>(prefix::kBeginWrite, [&](sqlite3* db) -> Result<void> {
    Transaction txn(db);
    if (!txn.begin_write()) return unexpected(failure(prefix::kBeginWrite, db_error(db)));
    Statement remove;
    if (!remove.prepare(db, "DELETE FROM kv WHERE key = ?1")) {
      return unexpected(failure(prefix::kOpenTable, db_error(db)));
    }
    if (!remove.bind_text(1, kOverridesKey) || remove.step() != SQLITE_DONE) {
      return unexpected(failure(prefix::kRemoveOverrides, db_error(db)));
    }
    if (!txn.commit()) return unexpected(failure(prefix::kCommit, db_error(db)));
    return {};
  }));
  log::debug(kTarget, "Cleared service overrides");
  return {};
}

Result<void> Store::reset() const {
  BRINDLE_TRY_VOID(impl_->with_connection<void>(prefix::kBeginWrite, [&](sqlite3* db) -> Result<void> {
    Transaction txn(db);
    if (!txn.begin_write()) return unexpected(failure(prefix::kBeginWrite, db_error(db)));
    std::vector<std::string> keys;
    {
      Statement scan;
      if (!scan.prepare(db, "SELECT key FROM kv ORDER BY key")) {
        return unexpected(failure(prefix::kRangeIterator, db_error(db)));
      }
      for (;;) {
        const int rc = scan.step();
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return unexpected(failure(prefix::kReadResetItem, db_error(db)));
        keys.emplace_back(scan.column(0));
      }
    }
    for (const auto& key : keys) {
      Statement remove;
      if (!remove.prepare(db, "DELETE FROM kv WHERE key = ?1") || !remove.bind_text(1, key) ||
          remove.step() != SQLITE_DONE) {
        return unexpected(BrindleError::state(fmt::format("Failed to remove key '{}': {}", key, db_error(db))));
      }
    }
    if (!txn.commit()) return unexpected(failure(prefix::kCommitReset, db_error(db)));
    return {};
  }));
  log::info(kTarget, "Database store has been reset successfully");
  return {};
}

Result<void> Store::while_closed(const std::function<Result<void>()>& fn) const {
  std::unique_lock gate_lock(impl_->gate);
  impl_->close_all();
  impl_->closed = true;
  Result<void> outcome = fn();
  // Reopened whatever fn did: later writes must reach a live file, not a
  // deleted one.
  auto reopened = impl_->open_file();
  if (reopened) impl_->closed = false;
  if (!outcome) return outcome;
  return reopened;
}

}  // namespace brindle::orchestrator
