/*
 * Exercises the store on a real SQLite file in a temporary directory: a history of manifests keyed
 * by version, ranked by applied_at and cut to ten, and beside it one optional set of overrides.
 * Tests write through the store and read back through it. Two helpers open their own connection to
 * the same file, one to plant rows of any shape, the other to see the keys without decoding. The
 * store creates the table, so open() has to come before put_raw.
 */
#include "orchestrator/store.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "utils/text/time.hpp"

namespace brindle::orchestrator {
namespace {

using testing::LogCapture;
using testing::TempDir;

// Has no services and no applied_at, so a stamp seen later was set by the append.
manifest::Manifest manifest_of(std::string version) {
  manifest::Manifest m;
  m.version = std::move(version);
  return m;
}

// Keeps the order of the list, so a comparison checks the ranking as well as the content.
std::vector<std::string> versions(const std::vector<manifest::Manifest>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.version);
  return out;
}

// Writes a raw row, as another tool (or an older engine) might have left it.
void put_raw(const std::filesystem::path& db_path, const std::string& key, const std::string& value) {
  // A failed ASSERT leaves this helper but not the calling test, which runs on and then fails on
  // what it reads back.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv (key, value) VALUES (?1, ?2)", -1, &stmt, nullptr),
            SQLITE_OK);
  // The values are bound, not pasted into the SQL, so quotes in them need no escaping.
  // SQLITE_TRANSIENT makes SQLite take its own copy.
  sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_blob(stmt, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

// Returns an empty list if the file cannot be opened. The keys come sorted, so tests can compare
// against a fixed list.
std::vector<std::string> raw_keys(const std::filesystem::path& db_path) {
  sqlite3* db = nullptr;
  std::vector<std::string> keys;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) return keys;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT key FROM kv ORDER BY key", -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) keys.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return keys;
}

// Doubled braces are literal ones for fmt. The year 2200 gives the version "future2200", stamped
// 2200-01-01T00:00:00Z.
std::string stored_at(int year) { return fmt::format(R"({{"version":"future{}","services":{{}},"applied_at":"{}-01-01T00:00:00Z"}})", year, year); }

class StoreTest : public ::testing::Test {
 protected:
  // Each call opens a further handle on the same directory. The first one creates the database,
  // later ones find its content.
  Store open() {
    auto store = Store::with_config(dir_ / "data");
    EXPECT_TRUE(store) << (store ? "" : store.error().to_string());
    return std::move(store).value();
  }
  std::filesystem::path db_path() const { return dir_ / "data" / "brindle.db"; }

  TempDir dir_;
};

// Having nothing stored is a success: an empty list, or a result that holds no value, but not an
// error.
TEST_F(StoreTest, EmptyDatabaseHasNoHistoryAndNoOverrides) {
  auto store = open();
  EXPECT_TRUE(store.list_manifests()->empty());
  EXPECT_FALSE(store.get_latest_manifest().value().has_value());
  EXPECT_FALSE(store.get_service_overrides().value().has_value());
}

TEST_F(StoreTest, AppendStampsACopyAndReplacesTheSameVersion) {
  auto store = open();
  auto m = manifest_of("1.0");
  m.applied_at = utils::Timestamp{};  // 1970: must be replaced by now
  const auto before = utils::now_utc();
  ASSERT_TRUE(store.append_manifest(m));
  ASSERT_TRUE(store.append_manifest(manifest_of("2.0")));
  // Appending "1.0" again replaces its entry and gives it a new stamp, so it moves ahead of "2.0"
  // and the list keeps two entries.
  ASSERT_TRUE(store.append_manifest(manifest_of("1.0")));
  // The stamp went onto the store's copy; the caller's manifest still says 1970.
  EXPECT_EQ(m.applied_at, utils::Timestamp{});

  auto list = store.list_manifests().value();
  EXPECT_EQ(versions(list), (std::vector<std::string>{"1.0", "2.0"}));
  ASSERT_TRUE(list[0].applied_at);
  EXPECT_GE(*list[0].applied_at, before);
  EXPECT_EQ(store.get_latest_manifest().value()->version, "1.0");
}

TEST_F(StoreTest, HistoryKeepsTheTenNewest) {
  auto store = open();
  LogCapture logs;
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(store.append_manifest(manifest_of(fmt::format("v{}", i))));
  // Ten entries are the limit and not over it, so no clean-up has run yet. The eleventh append
  // removes one, the oldest, "v1".
  EXPECT_FALSE(logs.find("Cleaned up 1 old manifest(s), keeping latest 10"));
  ASSERT_TRUE(store.append_manifest(manifest_of("v11")));
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Cleaned up 1 old manifest(s), keeping latest 10"));
  auto list = versions(store.list_manifests().value());
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list.front(), "v11");
  EXPECT_EQ(std::count(list.begin(), list.end(), "v1"), 0);
}

TEST_F(StoreTest, EntryWithoutAppliedAtRanksLastAndGoesFirst) {
  auto store = open();
  // Without a time the row cannot be ranked by age and counts as older than any stamped entry.
  put_raw(db_path(), "manifest:old", R"({"version":"old","services":{}})");
  ASSERT_TRUE(store.append_manifest(manifest_of("new")));
  EXPECT_EQ(versions(store.list_manifests().value()), (std::vector<std::string>{"new", "old"}));
  // "old", "new" and nine more make eleven. One has to go, and that is the entry without a stamp,
  // although "new" is the oldest stamped one.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(store.append_manifest(manifest_of(fmt::format("n{}", i))));
  auto list = versions(store.list_manifests().value());
  EXPECT_EQ(list.size(), 10u);
  EXPECT_EQ(std::count(list.begin(), list.end(), "old"), 0);
}

TEST_F(StoreTest, AppendNeverRemovesTheEntryItJustWrote) {
  auto store = open();
  // Ten entries stamped ahead of the clock outrank the new one.
  for (int year = 2200; year < 2210; ++year) {
    put_raw(db_path(), fmt::format("manifest:future{}", year), stored_at(year));
  }
  // With eleven entries "current" has the earliest time and would be the one to drop. The append
  // spares it and removes the next in line, future2200.
  ASSERT_TRUE(store.append_manifest(manifest_of("current")));
  auto list = versions(store.list_manifests().value());
  EXPECT_EQ(list.size(), 10u);
  EXPECT_EQ(list.back(), "current");
  EXPECT_EQ(std::count(list.begin(), list.end(), "future2200"), 0);
}

TEST_F(StoreTest, VersionIsTheKeyVerbatim) {
  auto store = open();
  // The key is "manifest:" followed by the version, unchanged. An empty version leaves the bare
  // prefix, and quotes or SQL text are plain data.
  for (std::string version : {"", "it's 100%", "a'; DROP TABLE kv; --"}) {
    ASSERT_TRUE(store.append_manifest(manifest_of(version)));
  }
  EXPECT_EQ(raw_keys(db_path()),
            (std::vector<std::string>{"manifest:", "manifest:a'; DROP TABLE kv; --", "manifest:it's 100%"}));
}

TEST_F(StoreTest, UndecodableEntryFailsTheListing) {
  auto store = open();
  put_raw(db_path(), "manifest:broken", "not json");
  // One row that cannot be decoded fails the whole listing; it is not skipped.
  auto listed = store.list_manifests();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), BrindleError::Kind::State);
  EXPECT_TRUE(listed.error().message().starts_with("Failed to deserialize manifest: ")) << listed.error().message();
  // The broken row is the sole entry here, so the latest manifest has nothing else to answer with
  // and fails too.
  EXPECT_FALSE(store.get_latest_manifest());
}

// The latest manifest and the known versions were answered by decoding the
// whole history: ten large manifests took hundreds of megabytes, and an old
// entry that no longer decoded failed every post. They decode at most the
// entry they answer with; the listing still reports the broken one.
TEST_F(StoreTest, LatestAndKnownDecodeOnlyTheEntryThatAnswers) {
  auto store = open();
  // Valid JSON with a readable time, but "services" is a string, so it does not decode as a
  // manifest. Its time in 2000 ranks it below "new".
  put_raw(db_path(), "manifest:old", R"({"version":"old","services":"not a map","applied_at":"2000-01-01T00:00:00Z"})");
  ASSERT_TRUE(store.append_manifest(manifest_of("new")));
  EXPECT_EQ(store.get_latest_manifest().value()->version, "new");
  // Neither question needs the broken row: one version matches another entry and the other matches
  // none.
  EXPECT_TRUE(store.has_manifest("new").value());
  EXPECT_FALSE(store.has_manifest("other").value());
  EXPECT_FALSE(store.list_manifests());
}

// Without decoding, the order is still that of the decoded times, whatever
// shape a row has (written by another tool, or an older engine).
TEST_F(StoreTest, LatestRanksRowsOfEveryShapeByTheirTimes) {
  struct Case {
    std::string name;
    std::string row_a;  // under "manifest:a"; "manifest:b" holds b at 2200
    std::string latest;
    // False where the row has no time of its own: has_manifest does not count an entry without a
    // stamp as known.
    bool a_known;
  };
  const std::string b = R"({"version":"b","services":{},"applied_at":"2200-01-01T00:00:00Z"})";
  // In the offset case 01:00:00.5 at +02:00 is 23:00:00.5 UTC on the last day of 2199, an hour
  // short of b, although its text sorts after b's. In the quoted case the time is part of the
  // source string, behind escaped quotes, so the row has no stamp.
  const Case cases[] = {
      {"time first", R"({"applied_at":"2250-01-01T00:00:00Z","version":"a","services":{}})", "a", true},
      {"pretty-printed", "{\n  \"version\": \"a\",\n  \"services\": {},\n  \"applied_at\": \"2250-01-01T00:00:00Z\"\n}\n",
       "a", true},
      // Later as text, earlier as a time.
      {"offset and fraction", R"({"version":"a","services":{},"applied_at":"2200-01-01T01:00:00.5+02:00"})", "b", true},
      {"a time quoted inside another field",
       R"({"version":"a","services":{},"source":"x\",\"applied_at\":\"2250-01-01T00:00:00Z"})", "b", false},
      {"null time", R"({"version":"a","services":{},"applied_at":null})", "b", false},
  };
  auto store = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the rows of the previous case, as one store serves the whole loop.
    ASSERT_TRUE(store.reset());
    put_raw(db_path(), "manifest:a", c.row_a);
    put_raw(db_path(), "manifest:b", b);
    auto listed = store.list_manifests();
    ASSERT_TRUE(listed) << listed.error().to_string();
    // The listing decodes each row and the latest manifest does not, so both are held to the same
    // expected version.
    EXPECT_EQ(versions(*listed).front(), c.latest);
    EXPECT_EQ(store.get_latest_manifest().value()->version, c.latest);
    EXPECT_EQ(store.has_manifest("a").value(), c.a_known);
    EXPECT_TRUE(store.has_manifest("b").value());
  }
}

TEST_F(StoreTest, OverridesEmptyMapDiffersFromNone) {
  auto store = open();
  LogCapture logs;
  // Clearing when nothing is stored succeeds and is logged like any other clear.
  ASSERT_TRUE(store.clear_service_overrides());
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Cleared service overrides"));
  ASSERT_TRUE(store.set_service_overrides(manifest::ServiceOverrides{}));
  auto got = store.get_service_overrides().value();
  // An empty set is stored as a value of its own, so callers can tell "set to nothing" from "never
  // set".
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->overrides.empty());

  manifest::ServiceOverrides one;
  one.overrides["ghost"].env["A"] = "1";
  ASSERT_TRUE(store.set_service_overrides(one));
  EXPECT_EQ(store.get_service_overrides().value(), one);
  ASSERT_TRUE(store.clear_service_overrides());
  EXPECT_FALSE(store.get_service_overrides().value().has_value());
}

TEST_F(StoreTest, ResetEmptiesHistoryAndOverrides) {
  auto store = open();
  LogCapture logs;
  ASSERT_TRUE(store.append_manifest(manifest_of("1")));
  ASSERT_TRUE(store.set_service_overrides(manifest::ServiceOverrides{}));
  ASSERT_TRUE(store.reset());
  EXPECT_TRUE(logs.contains(log::Level::Info, "Database store has been reset successfully"));
  EXPECT_TRUE(store.list_manifests()->empty());
  EXPECT_FALSE(store.get_service_overrides().value().has_value());
  // The handle stays usable after the reset, and the new entry is the only one listed.
  ASSERT_TRUE(store.append_manifest(manifest_of("2")));
  EXPECT_EQ(versions(store.list_manifests().value()), (std::vector<std::string>{"2"}));
}

TEST_F(StoreTest, ReopensExistingDatabaseWithContent) {
  { ASSERT_TRUE(open().append_manifest(manifest_of("kept"))); }
  // The store of the first block was a temporary and closed with its statement, so this one reads
  // from disk what the other left.
  EXPECT_EQ(open().get_latest_manifest().value()->version, "kept");
}

TEST_F(StoreTest, FileThatIsNotADatabaseFailsAndIsLeftAsItWas) {
  // Text without the SQLite header, under the name the store will open. It must be refused, not
  // overwritten with a new database.
  const std::string junk(8192, 'x');
  testing::write_file(db_path(), junk);
  auto store = Store::with_config(dir_ / "data");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind(), BrindleError::Kind::State);
  EXPECT_TRUE(store.error().message().starts_with("Failed to create database: ")) << store.error().message();
  EXPECT_EQ(testing::read_file(db_path()), junk);
}

TEST_F(StoreTest, CreatesPrivateDirectoryAndFilesWhateverTheUmask) {
  // A mask of zero takes no permission bits away, so the modes checked below are the ones the
  // store sets itself.
  const mode_t previous = ::umask(0);
  {
    // The store has to stay open during the checks: SQLite normally removes the -wal and -shm
    // files when the last connection closes.
    auto store = open();
    ASSERT_TRUE(store.append_manifest(manifest_of("1")));
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "data").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char* name : {"brindle.db", "brindle.db-wal", "brindle.db-shm"}) {
      ASSERT_EQ(::stat((dir_ / "data" / name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
  }
  ::umask(previous);
}

TEST_F(StoreTest, WritesAfterTheFileIsDeletedReachTheReopenedFile) {
  auto store = open();
  ASSERT_TRUE(store.append_manifest(manifest_of("before")));
  // The files are deleted while the store has no connection open. A handle kept open would go on
  // writing to the unlinked file, and those writes would be lost with it.
  ASSERT_TRUE(store.while_closed([&]() -> Result<void> {
    for (const char* name : {"brindle.db", "brindle.db-wal", "brindle.db-shm"}) {
      std::filesystem::remove(dir_ / "data" / name);
    }
    return {};
  }));
  ASSERT_TRUE(store.append_manifest(manifest_of("after")));
  // "before" went with the deleted file. The new file has its table again, or the append would
  // have failed.
  EXPECT_EQ(raw_keys(db_path()), (std::vector<std::string>{"manifest:after"}));
}

TEST_F(StoreTest, ConcurrentWritersWaitInsteadOfFailing) {
  auto first = open();
  auto second = open();  // a second handle: as another engine process would
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      // Even threads share the first handle and odd ones the second, so the test covers threads on
      // one connection as well as two connections on one file.
      const Store& store = t % 2 == 0 ? first : second;
      for (int i = 0; i < 20; ++i) {
        // Failures are counted in an atomic and judged after the join, which keeps the assertions
        // on the test's own thread.
        if (!store.append_manifest(manifest_of(fmt::format("t{}-{}", t, i)))) ++failures;
        if (!store.list_manifests()) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  // Four threads with twenty appends each write 80 distinct versions, and the limit of ten still
  // holds at the end.
  EXPECT_EQ(first.list_manifests()->size(), 10u);
}

}  // namespace
}  // namespace brindle::orchestrator
