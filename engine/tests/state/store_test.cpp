// The instance store on a real data directory: atomic saves, strict loads
// with repair, the two-second listing cache (on a fake clock) and deletes.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>

#include <filesystem>
#include <functional>
#include <future>

#include <fmt/ranges.h>

#include "state/markers.hpp"
#include "reconciler/state/store.hpp"
#include "runtime/timeout.hpp"
#include "support/block_on.hpp"
#include "support/log_capture.hpp"
#include "support/namespaces.hpp"
#include "support/spare_descriptors.hpp"
#include "support/temp_dir.hpp"
#include "utils/os/read_file.hpp"

namespace brindle::reconciler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using log::Level;

// The log target the store writes under. Tests that count messages or compare the full list filter
// by it, so lines from other parts of the engine cannot disturb them.
constexpr std::string_view kStore = "brindle::reconciler::store";

// Names are sorted because directory iteration has no fixed order. A directory that cannot be
// opened gives an empty list, so an empty result does not prove that the directory exists.
std::vector<std::string> dir_names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test its own data directory, captured logs, a runtime and a store on a hand-moved
// clock. Store calls are coroutines, so tests pass them to run, which blocks until the result is
// there.
class InstanceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock function holds its own share of the time point, so the store and its copies see
    // each advance and the value lives as long as any of them may ask for it.
    auto created = run(InstanceStore::create(tmp.path(), [now = now] { return *now; }));
    ASSERT_TRUE(created) << created.error().to_string();
    store.emplace(*created);
  }

  fs::path services() const { return tmp / "services"; }
  fs::path marker_file(const std::string& dir) const { return services() / dir / "instance.json"; }
  // A marker file written behind the store's back.
  void put(const InstanceMarker& m, const std::string& dir) { testing::write_file(marker_file(dir), *marker_to_json(m)); }
  // Files the marker under its own service name. The two-argument form can put it under another
  // name, which is how the mismatch tests are built.
  void put(const InstanceMarker& m) { put(m, m.service_name); }
  // Moves the time the store reads for its cache age without any real waiting. Stores made by
  // create without a clock argument do not follow it.
  void advance(std::chrono::nanoseconds d) { *now += d; }
  bool logged(Level level, const std::string& message) const { return logs.contains(level, message); }

  // Members are destroyed in reverse order: the store first, then the runtime, the log capture,
  // the clock and last the directory. Keep this order so that nothing still running outlives what
  // it uses.
  testing::TempDir tmp;
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 1h);
  testing::LogCapture logs;
  runtime::Runtime rt{runtime::RuntimeOptions{4, 4}};
  // Optional because creation is a task that can fail and so has to wait for SetUp. It also lets a
  // test swap in another store.
  std::optional<InstanceStore> store;

  template <class T>
  T run(runtime::Task<T> task) {
    return testing::block_on(rt, std::move(task));
  }

  // A single load that must not fail: what it found.
  std::optional<InstanceMarker> load(const std::string& name) {
    // Two levels to tell apart: a failed result is a test failure recorded here, while a success
    // holding nullopt means no usable marker. Callers get nullopt in both cases, but the first has
    // already failed the test.
    auto loaded = run(store->load(name));
    EXPECT_TRUE(loaded) << loaded.error().to_string();
    return loaded ? *loaded : std::nullopt;
  }
};

TEST_F(InstanceStoreTest, CreateMakesTheServicesDirectory) {
  EXPECT_TRUE(fs::is_directory(services()));
  EXPECT_TRUE(logged(Level::Debug, "Initialized InstanceStore at: " + tmp.path().string()));

  // A plain file stands where the data directory should be, so services cannot be created beneath
  // it. The error must name the services path that failed, not the data directory.
  testing::write_file(tmp / "file", "");
  auto blocked = run(InstanceStore::create(tmp / "file"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().path(), tmp / "file" / "services");
  EXPECT_EQ(blocked.error().message().rfind("Failed to create services directory: ", 0), 0u);
}

TEST_F(InstanceStoreTest, SaveWritesAPrivatePrettyMarkerAndLeavesTheCallersCopy) {
  auto marker = test::binary_marker("web");
  // Kept to show that save stamps updated_at on its own copy. A caller that wants the new time has
  // to load the marker.
  const auto caller = marker;
  ASSERT_TRUE(run(store->save(marker)));
  EXPECT_EQ(marker, caller);

  struct stat st {};
  ASSERT_EQ(::stat(marker_file("web").c_str(), &st), 0);
  // Masks the file type out of st_mode and leaves the permission bits: read and write for the
  // owner, nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Just the marker may remain; a leftover temporary file would show up in this list.
  EXPECT_EQ(dir_names(services() / "web"), std::vector<std::string>{"instance.json"});

  auto text = testing::read_file(marker_file("web"));
  // Pins two-space indentation with service_name first. The next check pins that the text ends at
  // the brace, with no newline after it.
  EXPECT_EQ(text.rfind("{\n  \"service_name\": \"web\",\n", 0), 0u);
  EXPECT_EQ(text.back(), '}');
  auto on_disk = marker_from_json(text);
  ASSERT_TRUE(on_disk);
  EXPECT_GT(on_disk->updated_at, caller.updated_at);
  // updated_at is the one field save may change. Putting the old time back lets a single
  // comparison cover all the others.
  auto same_but_time = *on_disk;
  same_but_time.updated_at = caller.updated_at;
  EXPECT_EQ(same_but_time, caller);
  EXPECT_TRUE(logged(Level::Debug, "Saved instance marker for service: web"));
}

TEST_F(InstanceStoreTest, SaveReplacesAnExistingMarker) {
  auto marker = test::binary_marker("web");
  ASSERT_TRUE(run(store->save(marker)));
  marker.health.status = HealthStatus::healthy();
  ASSERT_TRUE(run(store->save(marker)));
  EXPECT_EQ(marker_from_json(testing::read_file(marker_file("web")))->health.status, HealthStatus::healthy());
  // The second save must replace the file in place, with neither a second marker nor a temporary
  // file beside it.
  EXPECT_EQ(dir_names(services() / "web"), std::vector<std::string>{"instance.json"});
}

// Validation comes before any directory is made. In the other order, a refused marker would leave
// an empty service directory behind.
TEST_F(InstanceStoreTest, InvalidMarkerIsRefusedBeforeAnyDirectory) {
  auto no_process = test::binary_marker("web");
  no_process.process.reset();
  auto r = run(store->save(no_process));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Manifest error: Invalid instance marker: Binary service missing process information");

  auto no_name = test::binary_marker("");
  r = run(store->save(no_name));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Manifest error: Invalid instance marker: Service name cannot be empty");
  EXPECT_TRUE(dir_names(services()).empty());
}

TEST_F(InstanceStoreTest, NamesThatAreNotOnePathComponentTouchNothing) {
  // Sits next to services, so the name ../keep would reach it if names were joined to the path
  // unchecked. Its content is compared at the end to show that it was neither overwritten nor
  // deleted.
  testing::write_file(tmp / "keep" / "instance.json", "{}");
  // The last name is built with an explicit length of 4 to keep its embedded NUL. Passed to the
  // system as a C string it would end early and mean the directory we.
  const std::string names[] = {".", "..", "../keep", "a/b", "/abs", std::string("we\0b", 4)};
  for (const auto& name : names) {
    auto marker = test::binary_marker(name);
    auto saved = run(store->save(marker));
    ASSERT_FALSE(saved) << name;
    EXPECT_EQ(saved.error().kind(), BrindleError::Kind::FileSystem) << name;
    // A refused name gives the services directory as the error's path, since no path is built from
    // the name itself.
    EXPECT_EQ(saved.error().path(), services()) << name;

    auto removed = run(store->remove(name));
    ASSERT_FALSE(removed) << name;
    EXPECT_EQ(removed.error().kind(), BrindleError::Kind::FileSystem) << name;

    logs.clear();
    // Loading differs from save and remove: a name that cannot be a directory entry simply has no
    // marker, so the answer is empty and not an error.
    EXPECT_FALSE(load(name)) << name;
    EXPECT_TRUE(logged(Level::Debug, "No instance marker found for: " + name)) << name;
  }
  EXPECT_TRUE(dir_names(services()).empty());
  EXPECT_EQ(dir_names(tmp.path()), (std::vector<std::string>{"keep", "services"}));
  EXPECT_EQ(testing::read_file(tmp / "keep" / "instance.json"), "{}");
}

TEST_F(InstanceStoreTest, FailedSaveRemovesItsTempFile) {
  // A non-empty directory where the marker belongs makes the rename fail
  // after the temporary file has been written and synced.
  testing::write_file(services() / "web" / "instance.json" / "keep", "");
  auto r = run(store->save(test::binary_marker("web")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), BrindleError::Kind::FileSystem);
  // The error's path is the temporary file, the source of the rename, and the message names the
  // target. Together they show both ends of the failed step.
  EXPECT_EQ(r.error().path().parent_path(), services() / "web");
  EXPECT_EQ(r.error().message().rfind("Failed to rename to " + marker_file("web").string() + ": ", 0), 0u)
      << r.error().message();
  // The one entry left is the blocking directory, so the temporary file is gone although the save
  // failed.
  EXPECT_EQ(dir_names(services() / "web"), std::vector<std::string>{"instance.json"});
}

// A marker that could not be saved for a full disk went unnoticed until the
// next probe, if any: the engine went on starting services that it then
// ended again for want of their markers.
TEST_F(InstanceStoreTest, SaveOnAFullDiskRefusesWritesAtOnce) {
  // The mount further down needs privileges that an ordinary test process lacks, so this has to
  // come first.
  BRINDLE_RUN_IN_NAMESPACES();
  // Another failure says nothing about the disk.
  testing::write_file(services() / "api" / "instance.json" / "keep", "");
  ASSERT_FALSE(run(store->save(test::binary_marker("api"))));
  // A failed rename must not turn writes off for the whole engine; the refusal is reserved for
  // errors that speak of the data directory as a whole.
  EXPECT_EQ(store->writes()->refused(), std::nullopt);

  // A tiny file system is laid over services, so it can be filled quickly without touching the
  // real disk. It also hides the api directory made above.
  ASSERT_EQ(::mount("tmpfs", services().c_str(), "tmpfs", 0, "size=64k"), 0) << errno;
  testing::fill_file_system(services() / "filler");
  auto r = run(store->save(test::binary_marker("web")));
  ASSERT_FALSE(r);
  // The failed save itself sets the refusal, with the system's reason in the text, so other
  // holders of writes() can learn of it without trying a write.
  EXPECT_EQ(store->writes()->refused(), "Data directory is not writable: No space left on device (os error 28)");
  EXPECT_TRUE(logged(Level::Warn, "Data directory is not writable: No space left on device (os error 28); "
                                  "supervising what runs, starting nothing until it is"));
}

TEST_F(InstanceStoreTest, TempFileNameIsFreshAndHidden) {
  // Makes the rename fail as in the test before, because the error path is where the temporary
  // name can be seen once the file is gone.
  testing::write_file(services() / "web" / "instance.json" / "keep", "");
  auto r = run(store->save(test::binary_marker("web")));
  ASSERT_FALSE(r);
  auto name = r.error().path().filename().string();
  // The prefix has 15 characters, a UUID in text form 36 and the suffix 4, so the name is 55 long.
  // The leading dot hides it from plain directory listings.
  ASSERT_EQ(name.size(), std::string(".instance.json.").size() + 36 + 4) << name;
  EXPECT_EQ(name.rfind(".instance.json.", 0), 0u);
  EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
  // Skips the 15 characters of the prefix. In the 8-4-4-4-12 form, offset 14 is the first digit
  // after the second dash.
  EXPECT_EQ(name[15 + 14], '4');  // the UUID's version digit
}

// A reset of the data removes the directory; every cycle after it once
// failed with "Failed to read services directory".
TEST_F(InstanceStoreTest, SaveRecreatesARemovedServicesDirectory) {
  fs::remove_all(services());
  // A missing services directory counts as no services, so the listing succeeds with an empty map
  // and a cycle can carry on.
  auto listed = run(store->load_all_fresh());
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_TRUE((*listed)->empty());
  EXPECT_FALSE(load("web"));

  // save makes the services directory as well as the service's own, so no call to recreate is
  // needed first.
  ASSERT_TRUE(run(store->save(test::binary_marker("web"))));
  EXPECT_TRUE(fs::exists(marker_file("web")));
  auto again = run(store->load_all_fresh());
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(dir_names(services()), std::vector<std::string>{"web"});
  EXPECT_EQ((*again)->size(), 1u);
}

// The counterpart of the missing directory: something that exists but cannot be listed is an
// error. Answering with an empty map would make running services look absent.
TEST_F(InstanceStoreTest, ServicesDirectoryThatIsNoDirectoryFailsTheListing) {
  fs::remove_all(services());
  testing::write_file(services(), "");
  auto listed = run(store->load_all_fresh());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().path(), services());
  EXPECT_EQ(listed.error().message().rfind("Failed to read services directory: ", 0), 0u);
}

// The listing cache outlived a reset and answered with markers that were gone.
TEST_F(InstanceStoreTest, RecreateAfterAResetForgetsTheCachedMarkers) {
  put(test::binary_marker("web"));
  // Fills the cache, which is what could survive the removal of the directory below.
  auto cached = run(store->load_all());
  ASSERT_TRUE(cached);
  ASSERT_EQ((*cached)->size(), 1u);
  fs::remove_all(services());
  ASSERT_TRUE(run(store->recreate()));
  EXPECT_TRUE(fs::is_directory(services()));
  auto listed = run(store->load_all());
  ASSERT_TRUE(listed);
  EXPECT_TRUE((*listed)->empty());
  // Checked besides the listing because a single load may answer from the cache at any age, so an
  // old entry would show here even after the listing had expired.
  EXPECT_FALSE(load("web"));
}

TEST_F(InstanceStoreTest, ListingRepairsCorruptAndMismatchedMarkers) {
  // Five unusable markers, each failing at a different step: JSON syntax, a required field, text
  // encoding, the name check against the directory and the marker's own validation. One good
  // marker shows that the rest of the listing still goes through.
  testing::write_file(marker_file("broken"), "{");
  testing::write_file(marker_file("empty"), "{}");
  testing::write_file(marker_file("latin1"), "\xe9");
  put(test::binary_marker("api"), "web");
  auto invalid = test::binary_marker("hashless");
  invalid.service_runtime_hash.clear();
  put(invalid);
  put(test::static_marker("docs"));

  auto listed = run(store->load_all_fresh());
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ((*listed)->size(), 1u);
  EXPECT_EQ((*listed)->at("docs"), test::static_marker("docs"));

  // Repair takes away the marker file but leaves the service directory, which may hold logs.
  for (const char* dir : {"broken", "empty", "latin1", "web", "hashless"}) {
    EXPECT_FALSE(fs::exists(marker_file(dir))) << dir;
    EXPECT_TRUE(fs::is_directory(services() / dir)) << dir;
  }
  // Unreadable ones are kept aside; a readable one under another name is not
  // the directory's record.
  for (const char* dir : {"broken", "empty", "latin1", "hashless"}) EXPECT_EQ(dir_names(services() / dir).size(), 1u) << dir;
  EXPECT_TRUE(dir_names(services() / "web").empty());
  const auto broken = marker_file("broken").string();
  // The whole line is compared, so the path appears once for the listing and again inside the
  // parse error. Column 2 is where the text ends after the single brace.
  EXPECT_TRUE(logged(Level::Error, "Failed to load instance marker from " + broken + ": Serialization error: "
                                       "Failed to parse marker file " + broken +
                                       ": EOF while parsing an object at line 1 column 2. Skipping."))
      << fmt::format("{}", fmt::join(logs.messages(kStore), "\n"));
  const auto empty = marker_file("empty").string();
  EXPECT_TRUE(logged(Level::Error, "Failed to load instance marker from " + empty + ": Serialization error: "
                                       "Failed to parse marker file " + empty +
                                       ": missing field `service_name` at line 1 column 1. Skipping."));
  // Bad encoding is reported as a file system error, yet the file is set aside like any corrupt
  // marker. The error kind alone therefore cannot decide between repairing a marker and keeping
  // it.
  const auto latin1 = marker_file("latin1").string();
  EXPECT_TRUE(logged(Level::Error, "Failed to load instance marker from " + latin1 + ": File system error at '" +
                                       latin1 + "': Failed to read marker file: stream did not contain valid UTF-8. "
                                                "Skipping."));
  const auto hashless = marker_file("hashless").string();
  EXPECT_TRUE(logged(Level::Error, "Failed to load instance marker from " + hashless + ": Manifest error: Invalid "
                                       "marker in " + hashless + ": Service runtime hash cannot be empty. Skipping."));
  // Here expected is the directory's name and found is the one inside the marker. The directory
  // decides, because save derives the directory from the service name.
  EXPECT_TRUE(logged(Level::Warn, "Service name mismatch in " + marker_file("web").string() +
                                      ": expected 'web', found 'api'. Removing mismatched marker."));
  EXPECT_TRUE(logged(Level::Info, "Loaded instance marker for service: docs"));
  EXPECT_TRUE(logged(Level::Debug, "Loaded 1 instance markers from disk"));
}

TEST_F(InstanceStoreTest, ListingSkipsWhatIsNoServiceDirectory) {
  // None of these entries can yield a marker: a plain file, an empty directory, one with just logs
  // and a link to nowhere. They must be passed over without a message.
  testing::write_file(services() / "plain-file", "x");
  fs::create_directories(services() / "no-marker");
  testing::write_file(services() / "logs-only" / "stdout.log", "x");
  fs::create_symlink(tmp / "nowhere", services() / "dangling");
  // The path leads out of services, so the marker really lives elsewhere and is reached through
  // the link. A link to a directory counts as a service directory.
  put(test::binary_marker("linked"), "../elsewhere/linked");
  fs::create_symlink(tmp / "elsewhere" / "linked", services() / "linked");
  // The byte 0xff is allowed in a Linux file name but not in UTF-8. The log line shows the
  // replacement character, bytes ef bf bd, in its place.
  const std::string bad_name = "bad\xff";
  fs::create_directories(services() / bad_name);

  auto listed = run(store->load_all_fresh());
  ASSERT_TRUE(listed);
  ASSERT_EQ((*listed)->size(), 1u);
  EXPECT_TRUE((*listed)->contains("linked"));
  EXPECT_TRUE(fs::exists(services() / bad_name));
  EXPECT_TRUE(logged(Level::Warn, "Skipping directory with invalid name: " + services().string() + "/bad\xef\xbf\xbd"));
  // Nothing else from the store but the found marker and the summary.
  EXPECT_EQ(logs.messages(kStore).size(), 4u) << fmt::format("{}", fmt::join(logs.messages(kStore), "\n"));
}

TEST_F(InstanceStoreTest, EmptyServicesDirectoryFillsTheCache) {
  // An empty result still fills the cache. Were an empty map taken for an unfilled cache, the load
  // below would have no map to join.
  auto listed = run(store->load_all());
  ASSERT_TRUE(listed);
  EXPECT_TRUE((*listed)->empty());
  EXPECT_TRUE(logged(Level::Debug, "Loaded 0 instance markers from disk"));

  // A later load of a name not in the map goes to the disk and joins the map.
  put(test::binary_marker("web"));
  ASSERT_TRUE(load("web"));
  logs.clear();
  auto cached = run(store->load_all());
  ASSERT_TRUE(cached);
  EXPECT_TRUE((*cached)->contains("web"));
  EXPECT_TRUE(logged(Level::Debug, "Returning cached instance markers (1 services)"));
  // The map handed out before never changes.
  EXPECT_TRUE((*listed)->empty());
}

// Times are counted from the first listing: at 1900 ms the cache answers, and at exactly 2000 ms
// it no longer does. An entry is thus good while its age is under two seconds.
TEST_F(InstanceStoreTest, CacheAnswersListingsForTwoSeconds) {
  put(test::binary_marker("web"));
  auto first = run(store->load_all());
  ASSERT_TRUE(first);
  put(test::binary_marker("api"));

  advance(1900ms);
  logs.clear();
  auto cached = run(store->load_all());
  ASSERT_TRUE(cached);
  // Comparing the pointers shows that the very same map was handed out, which equal content alone
  // would not prove.
  EXPECT_EQ(cached->get(), first->get());
  EXPECT_FALSE((*cached)->contains("api"));
  EXPECT_EQ(logs.messages(kStore), std::vector<std::string>{"Returning cached instance markers (1 services)"});

  advance(100ms);
  auto reread = run(store->load_all());
  ASSERT_TRUE(reread);
  // A new map is built for the second read, so holders of the first one keep what they had.
  EXPECT_NE(reread->get(), first->get());
  EXPECT_TRUE((*reread)->contains("api"));

  // The re-read restarted the two seconds.
  advance(1999ms);
  auto again = run(store->load_all());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), reread->get());
}

TEST_F(InstanceStoreTest, FreshListingAlwaysReadsAndRestartsTheCache) {
  put(test::binary_marker("web"));
  auto first = run(store->load_all());
  ASSERT_TRUE(first);
  put(test::binary_marker("api"));
  // 1.5 s is still inside the cache's two seconds, so finding api here shows that the fresh
  // listing passes the cache by.
  advance(1500ms);
  auto fresh = run(store->load_all_fresh());
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)->size(), 2u);

  advance(1500ms);  // 3 s after the first listing, 1.5 s after the fresh one
  auto cached = run(store->load_all());
  ASSERT_TRUE(cached);
  // The cached answer is the map from the fresh listing, which means that listing replaced both
  // the content and the start time.
  EXPECT_EQ(cached->get(), fresh->get());
}

// Were one load to start a cache with just web in it, the listing after it would take that for the
// full set and leave out api.
TEST_F(InstanceStoreTest, SingleLoadLeavesAnEmptyCacheEmpty) {
  put(test::binary_marker("web"));
  put(test::binary_marker("api"));
  ASSERT_TRUE(load("web"));
  EXPECT_TRUE(logged(Level::Info, "Loaded instance marker for service: web"));
  auto listed = run(store->load_all());
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)->size(), 2u);
}

// Saving follows the same rule as loading: it may update a filled cache but must not start one,
// because it knows of a single marker. The summary line shows that the listing went to the disk.
TEST_F(InstanceStoreTest, SaveWithEmptyCacheLeavesItEmpty) {
  ASSERT_TRUE(run(store->save(test::binary_marker("web"))));
  logs.clear();
  ASSERT_TRUE(run(store->load_all()));
  EXPECT_TRUE(logged(Level::Debug, "Loaded 1 instance markers from disk"));
}

TEST_F(InstanceStoreTest, SaveAndDeleteUpdateAFilledCacheCopyOnWrite) {
  // Fills the cache with an empty map, so the save and the removal below have something to update.
  auto before = run(store->load_all());
  ASSERT_TRUE(before);
  auto marker = test::binary_marker("web");
  ASSERT_TRUE(run(store->save(marker)));
  auto after_save = run(store->load_all());
  ASSERT_TRUE(after_save);
  ASSERT_TRUE((*after_save)->contains("web"));
  // The cache must hold the marker as written, with its new updated_at, and not the caller's older
  // copy.
  EXPECT_GT((*after_save)->at("web").updated_at, marker.updated_at);
  EXPECT_TRUE((*before)->empty());

  ASSERT_TRUE(run(store->remove("web")));
  auto after_delete = run(store->load_all());
  ASSERT_TRUE(after_delete);
  EXPECT_FALSE((*after_delete)->contains("web"));
  // The removal works on a new map as well, so a listing taken before it still shows web.
  EXPECT_TRUE((*after_save)->contains("web"));
  EXPECT_TRUE(logged(Level::Debug, "Returning cached instance markers (0 services)"));
}

// The two-second limit governs listings alone. A single load trusts a cached entry even when the
// file is gone and an hour has passed, so changes made outside the store reach it through the next
// read from disk.
TEST_F(InstanceStoreTest, LoadAnswersFromTheCacheWhateverItsAge) {
  put(test::binary_marker("web"));
  ASSERT_TRUE(run(store->load_all()));
  fs::remove(marker_file("web"));
  advance(1h);
  logs.clear();
  auto loaded = load("web");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, test::binary_marker("web"));
  EXPECT_TRUE(logged(Level::Debug, "Returning cached instance marker for: web"));
}

TEST_F(InstanceStoreTest, LoadRepairsWhatItCannotUse) {
  EXPECT_FALSE(load("web"));
  EXPECT_TRUE(logged(Level::Debug, "No instance marker found for: web"));

  // A readable marker with another service's name is removed outright, while the incomplete one
  // further down is moved aside.
  put(test::binary_marker("api"), "web");
  EXPECT_FALSE(load("web"));
  EXPECT_TRUE(logged(Level::Warn, "Service name mismatch in marker: expected 'web', found 'api'. Removing marker."));
  EXPECT_FALSE(fs::exists(marker_file("web")));

  // Valid JSON that lacks a required field counts as corrupt, just like text that does not parse.
  testing::write_file(marker_file("web"), R"({"service_name":"web"})");
  EXPECT_FALSE(load("web"));
  const auto file = marker_file("web").string();
  EXPECT_TRUE(logged(Level::Error, "Failed to load marker for web: Serialization error: Failed to parse marker file " +
                                       file + ": missing field `service_type` at line 1 column 1. Moving corrupt marker "
                                              "aside."));
  EXPECT_FALSE(fs::exists(marker_file("web")));
}

// An unreadable marker of a running service was deleted: the stop then
// found "no port and no marker" and the child ran on with no record left.
TEST_F(InstanceStoreTest, CorruptMarkerIsMovedAsideNotDeleted) {
  // A complete marker with trailing garbage: a lenient reader would accept the first object, so
  // the strict parse must reject it. The content is worth keeping, which is why the bytes are
  // compared after the move.
  const std::string text = *marker_to_json(test::binary_marker("web")) + "\n}garbage";
  struct Case {
    std::string name;
    std::function<void()> meet;  // reads the marker through the store
  };
  // Both ways of reading a marker have their own handling of errors, so each has to set the file
  // aside in the same manner.
  const std::vector<Case> cases = {
      {"listing", [&] { ASSERT_TRUE(run(store->load_all_fresh())); }},
      {"load", [&] { EXPECT_FALSE(load("web")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case set aside, so the count of one below holds for each case by
    // itself.
    fs::remove_all(services() / "web");
    logs.clear();
    testing::write_file(marker_file("web"), text);

    c.meet();

    const auto names = dir_names(services() / "web");
    ASSERT_EQ(names.size(), 1u);
    const std::string prefix = "instance.json.corrupt-";
    ASSERT_EQ(names[0].rfind(prefix, 0), 0u) << names[0];
    // What follows the prefix is the time of the move in RFC 3339 form. It keeps the names apart,
    // so a later corrupt marker does not overwrite an earlier one.
    EXPECT_TRUE(utils::parse_rfc3339(names[0].substr(prefix.size()))) << names[0];
    EXPECT_EQ(testing::read_file(services() / "web" / names[0]), text);
    EXPECT_TRUE(logged(Level::Warn, "Moved unreadable marker " + marker_file("web").string() + " aside to " +
                                        (services() / "web" / names[0]).string()))
        << fmt::format("{}", fmt::join(logs.messages(kStore), "\n"));

    // Listings skip it from then on, and a second corrupt marker joins it.
    logs.clear();
    auto listed = run(store->load_all_fresh());
    ASSERT_TRUE(listed);
    EXPECT_TRUE((*listed)->empty());
    // The renamed file no longer has the marker's name, so later listings must not report it again
    // each time.
    for (const auto& e : logs.events()) EXPECT_NE(e.level, Level::Error) << e.message;
    testing::write_file(marker_file("web"), "{");
    ASSERT_TRUE(run(store->load_all_fresh()));
    // The first copy must still be there next to the second one.
    EXPECT_EQ(dir_names(services() / "web").size(), 2u);
  }
}

// Under a flood of connections every marker read failed with "Too many open
// files", and each was set aside as corrupt: the running services were lost
// and the next cycle started them a second time.
TEST_F(InstanceStoreTest, MarkerUnreadableForLackOfDescriptorsIsKept) {
  // Both cases must return this same error to the caller. An empty answer would read as no marker
  // and could get the service started again.
  const std::string emfile = "File system error at '" + marker_file("web").string() +
                             "': Failed to read marker file: Too many open files (os error 24)";
  struct Case {
    std::string name;
    // With 1 spare, the listing can open the directory but not the marker in it. A load opens the
    // marker straight away, so it gets 0.
    int spare;  // the listing opens the services directory first
    std::function<Result<void>()> meet;
  };
  const std::vector<Case> cases = {
      {"listing", 1,
       [&]() -> Result<void> {
         auto listed = run(store->load_all_fresh());
         if (!listed) return unexpected(listed.error());
         return {};
       }},
      {"load", 0,
       [&]() -> Result<void> {
         auto loaded = run(store->load("web"));
         if (!loaded) return unexpected(loaded.error());
         return {};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A store of its own: a cached copy would answer the load.
    auto fresh = run(InstanceStore::create(tmp.path()));
    ASSERT_TRUE(fresh);
    store.emplace(*fresh);
    put(test::binary_marker("web"));
    logs.clear();

    // Declared outside the block so that the result survives it. The descriptors must be free
    // again before the checks below, which open directories and files themselves.
    Result<void> met;
    {
      testing::SpareDescriptors spare(c.spare);
      ASSERT_TRUE(spare.ok());
      met = c.meet();
    }
    ASSERT_FALSE(met);
    EXPECT_EQ(met.error().to_string(), emfile);
    EXPECT_TRUE(logged(Level::Error, "Failed to read instance marker " + marker_file("web").string() + ": " + emfile +
                                         ". Keeping it where it is."))
        << fmt::format("{}", fmt::join(logs.messages(kStore), "\n"));
    // The marker keeps its name, because failing to open a file says nothing about its content.
    EXPECT_EQ(dir_names(services() / "web"), std::vector<std::string>{"instance.json"});

    // With descriptors available again, the next listing reads the untouched marker, so the
    // failure leaves no lasting trace in the store.
    auto listed = run(store->load_all_fresh());
    ASSERT_TRUE(listed) << listed.error().to_string();
    EXPECT_EQ((*listed)->at("web"), test::binary_marker("web"));
  }
}

// load_marker_from_file just reads and reports; moving aside and removing belong to load and the
// listings. The error kind tells the three steps apart: reading the bytes, parsing them and
// validating the marker.
TEST_F(InstanceStoreTest, LoadMarkerFromFileReportsWithoutRepair) {
  struct Case {
    std::string content;
    BrindleError::Kind kind;
    std::string message_start;
  };
  auto no_process = test::binary_marker("web");
  no_process.process.reset();
  const Case cases[] = {
      {"not json", BrindleError::Kind::Serialization, "Failed to parse marker file "},
      {*marker_to_json(no_process), BrindleError::Kind::Manifest, "Invalid marker in "},
      {"\xff", BrindleError::Kind::FileSystem, "Failed to read marker file: "},
  };
  for (const auto& c : cases) {
    testing::write_file(marker_file("web"), c.content);
    auto r = run(store->load_marker_from_file(marker_file("web")));
    ASSERT_FALSE(r) << c.content;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message().rfind(c.message_start, 0), 0u) << r.error().message();
    EXPECT_TRUE(fs::exists(marker_file("web")));
  }
  // A missing file is an error at this level, whereas load turns the same situation into an empty
  // answer.
  auto missing = run(store->load_marker_from_file(marker_file("nobody")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "File system error at '" + marker_file("nobody").string() +
                                             "': Failed to read marker file: No such file or directory (os error 2)");
}

// A marker path that names a FIFO once blocked the reader until a writer came.
TEST_F(InstanceStoreTest, MarkerThatIsNoRegularFileFailsAtOnce) {
  fs::create_directories(services() / "web");
  // A plain blocking open of a FIFO for reading waits for a writer, and none comes here. A mistake
  // would therefore show as a hanging test and not as a failed check.
  ASSERT_EQ(::mkfifo(marker_file("web").c_str(), 0600), 0);
  auto r = run(store->load_marker_from_file(marker_file("web")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "File system error at '" + marker_file("web").string() +
                                       "': Failed to read marker file: " + std::string(utils::os::kNotRegularFile));
}

// Removal takes the marker and then the directory, the latter just when nothing else is in it.
// Logs must outlive the service's record.
TEST_F(InstanceStoreTest, DeleteKeepsADirectoryThatHoldsLogs) {
  ASSERT_TRUE(run(store->save(test::binary_marker("web"))));
  testing::write_file(services() / "web" / "stdout.log", "hello\n");
  ASSERT_TRUE(run(store->remove("web")));
  EXPECT_EQ(dir_names(services() / "web"), std::vector<std::string>{"stdout.log"});
  EXPECT_TRUE(logged(Level::Info, "Deleted instance marker for service: web"));
}

TEST_F(InstanceStoreTest, DeleteRemovesAnEmptyServiceDirectory) {
  ASSERT_TRUE(run(store->save(test::binary_marker("web"))));
  ASSERT_TRUE(run(store->remove("web")));
  EXPECT_FALSE(fs::exists(services() / "web"));
  EXPECT_TRUE(fs::is_directory(services()));
}

// Removing what is not there counts as done and logs the same line, so callers can repeat a
// removal. The second half shows that an empty directory is still cleared away when it held no
// marker.
TEST_F(InstanceStoreTest, DeleteWithoutMarkerSucceeds) {
  ASSERT_TRUE(run(store->remove("web")));
  EXPECT_TRUE(logged(Level::Info, "Deleted instance marker for service: web"));
  fs::create_directories(services() / "api");
  ASSERT_TRUE(run(store->remove("api")));
  EXPECT_FALSE(fs::exists(services() / "api"));
}

TEST_F(InstanceStoreTest, CopiesShareOneCache) {
  // Copying the store copies a handle. The listing made through one copy is then found in the
  // cache by the other.
  auto other = *store;
  put(test::binary_marker("web"));
  ASSERT_TRUE(run(other.load_all()));
  logs.clear();
  ASSERT_TRUE(run(store->load_all()));
  EXPECT_TRUE(logged(Level::Debug, "Returning cached instance markers (1 services)"));
}

TEST_F(InstanceStoreTest, ConcurrentSavesLoadsAndListings) {
  constexpr int kServices = 16;
  // The store and the marker are taken by value, so each coroutine keeps its own copies and does
  // not depend on the temporaries passed in the loop below.
  auto churn = [](InstanceStore s, InstanceMarker m) -> runtime::Task<bool> {
    bool ok = true;
    for (int round = 0; round < 5; ++round) {
      auto saved = co_await s.save(m);
      auto loaded = co_await s.load(m.service_name);
      auto listed = co_await s.load_all();
      // Each task saves its own service before loading it, so an empty load is a failure however
      // the other tasks interleave.
      ok = ok && saved && loaded && *loaded && listed;
    }
    co_return ok;
  };
  std::vector<runtime::TaskHandle<bool>> tasks;
  // Sixteen tasks with five rounds each make 80 saves against one shared cache. Names differ per
  // task, so the contention is over the store and not over a single marker file.
  for (int i = 0; i < kServices; ++i) tasks.push_back(rt.spawn(churn(*store, test::binary_marker(fmt::format("svc{}", i)))));
  for (auto& t : tasks) {
    auto ok = std::move(t).wait();
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_TRUE(*ok);
  }
  // Reads from the disk, so the result does not rest on a cache that concurrent updates may have
  // left incomplete.
  auto listed = run(store->load_all_fresh());
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)->size(), static_cast<std::size_t>(kServices));
  for (int i = 0; i < kServices; ++i) {
    EXPECT_EQ(dir_names(services() / fmt::format("svc{}", i)), std::vector<std::string>{"instance.json"});
  }
}

// Every cycle read every marker again: with the kernel reporting what
// changes, a listing reads again only the markers that changed.
TEST_F(InstanceStoreTest, ListingReadsAgainOnlyTheMarkersThatChanged) {
  for (const char* name : {"web", "api", "docs"}) put(test::binary_marker(name));
  // The first listing reads all three markers and gives the later ones something to compare with.
  ASSERT_TRUE(run(store->load_all_fresh()));
  auto other = run(InstanceStore::create(tmp.path()));  // another engine on the same directory
  ASSERT_TRUE(other);
  auto moved = test::binary_marker("web");
  moved.process->pid = 51000;

  struct Case {
    std::string name;
    std::function<void()> change;
    std::vector<std::string> read_again;
    std::vector<std::string> listed;
  };
  // The cases run in order on the same directory and build on each other: docs stays gone after
  // its removal, and new exists for just two of them. Adding or moving a case changes the lists
  // expected after it.
  const std::vector<Case> cases = {
      {"nothing changed", [] {}, {}, {"api", "docs", "web"}},
      {"a marker written in place", [&] { put(moved); }, {"web"}, {"api", "docs", "web"}},
      {"a marker saved by another store", [&] { ASSERT_TRUE(run(other->save(test::binary_marker("api")))); },
       {"api"}, {"api", "docs", "web"}},
      {"log output beside a marker",
       [&] { testing::write_file(services() / "web" / "stdout.log", "listening\n"); }, {}, {"api", "docs", "web"}},
      {"a marker removed", [&] { fs::remove(marker_file("docs")); }, {}, {"api", "web"}},
      {"a new service directory", [&] { put(test::binary_marker("new")); }, {"new"}, {"api", "new", "web"}},
      {"a service directory removed", [&] { fs::remove_all(services() / "new"); }, {}, {"api", "web"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    logs.clear();
    auto listed = run(store->load_all_fresh());
    ASSERT_TRUE(listed) << listed.error().to_string();
    std::vector<std::string> names;
    for (const auto& [name, marker] : **listed) names.push_back(name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.listed);
    std::vector<std::string> read_again;
    // The store logs this line when it reads a marker from disk, so the lines since the last clear
    // tell which files were read again.
    for (const auto& m : logs.messages(kStore)) {
      const std::string prefix = "Loaded instance marker for service: ";
      if (m.rfind(prefix, 0) == 0) read_again.push_back(m.substr(prefix.size()));
    }
    EXPECT_EQ(read_again, c.read_again);
  }
  auto listed = run(store->load_all_fresh());
  ASSERT_TRUE(listed);
  // The changed process id must still be there after the listings that did not read web again, so
  // what they reuse is the latest version.
  EXPECT_EQ((*listed)->at("web").process->pid, 51000u);
}

// Every probe rewrote its marker with two fsyncs although mostly only the
// times had changed. A noted health record shows in every load and listing,
// also after the file is read again, while the file keeps what it had; it
// belongs to one instance and goes with that marker's next save or removal.
TEST_F(InstanceStoreTest, NotedHealthIsShownWithoutRewritingTheMarker) {
  const auto marker = test::binary_marker("web");
  ASSERT_TRUE(run(store->save(marker)));
  ASSERT_TRUE(run(store->load_all_fresh()));
  // The file's exact bytes, used to show that noting health writes nothing and, later on, to touch
  // the file without changing it.
  const std::string on_file = testing::read_file(marker_file("web"));

  HealthInfo noted;
  noted.status = HealthStatus::healthy();
  noted.last_check = test::at("2026-03-14T09:30:00Z");
  noted.next_check = test::at("2026-03-14T09:30:10Z");
  HealthInfo stranger = noted;
  stranger.consecutive_failures = 7;
  // This creation time differs from the marker's, so the note belongs to another instance and must
  // be dropped. The count of 7 would give it away if it were shown.
  run(store->note_health("web", test::at("2026-03-14T10:00:00Z"), stranger));  // another instance's

  // Reads the health in the three ways a caller can: a single load, a listing and a fresh listing
  // after the cache has run out. The three values must agree, and a missing marker shows as
  // nullopt.
  auto health_shown = [&] {
    std::vector<std::optional<HealthInfo>> shown;
    auto one = load("web");
    shown.push_back(one ? std::optional(one->health) : std::nullopt);
    auto cached = run(store->load_all());
    shown.push_back(cached && (*cached)->contains("web") ? std::optional((*cached)->at("web").health) : std::nullopt);
    *now += InstanceStore::kCacheTtl;
    auto fresh = run(store->load_all_fresh());
    shown.push_back(fresh && (*fresh)->contains("web") ? std::optional((*fresh)->at("web").health) : std::nullopt);
    return shown;
  };
  const std::vector<std::optional<HealthInfo>> as_saved(3, marker.health);
  EXPECT_EQ(health_shown(), as_saved);
  EXPECT_EQ(testing::read_file(marker_file("web")), on_file);

  // The creation time ties the note to this very instance; with a match it lies over the saved
  // health in all three reads.
  run(store->note_health("web", marker.created_at, noted));
  EXPECT_EQ(health_shown(), std::vector<std::optional<HealthInfo>>(3, noted));
  // Read again from disk (a restart reads the file; so does a listing that
  // found the file changed): the note still lies over it.
  testing::write_file(marker_file("web"), on_file);
  EXPECT_EQ(health_shown(), std::vector<std::optional<HealthInfo>>(3, noted));
  EXPECT_EQ(testing::read_file(marker_file("web")), on_file);
  // A second store on the same directory sees the saved health, since notes live in the memory of
  // the store that took them and do not survive a restart.
  InstanceStore other = *run(InstanceStore::create(tmp.path()));
  auto restarted = run(other.load("web"));
  ASSERT_TRUE(restarted && *restarted);
  EXPECT_EQ((*restarted)->health, marker.health);

  // A save states the health itself, so the older note must give way. Otherwise the healthy note
  // would hide the timeout just saved.
  auto saved = marker;
  saved.health.status = HealthStatus::unhealthy("Request timed out");
  ASSERT_TRUE(run(store->save(saved)));
  EXPECT_EQ(health_shown(), std::vector<std::optional<HealthInfo>>(3, saved.health));

  run(store->note_health("web", marker.created_at, noted));
  ASSERT_TRUE(run(store->remove("web")));
  // The same marker comes back with the same creation time, so a note that had survived the
  // removal would match it again. Seeing the saved health proves that the note went too.
  put(marker);
  EXPECT_EQ(health_shown(), as_saved);
}

// A probe that ends while a cycle holds the listing it started from: the
// noted health reaches the next loads and listings, and the held listing
// stays as it was handed out.
TEST_F(InstanceStoreTest, HealthNotedWhileAListingIsHeldLeavesThatListingAsItWas) {
  const auto marker = test::binary_marker("web");
  ASSERT_TRUE(run(store->save(marker)));
  auto held = run(store->load_all_fresh());
  ASSERT_TRUE(held);
  HealthInfo noted;
  noted.status = HealthStatus::healthy();
  noted.last_check = test::at("2026-03-14T09:30:00Z");
  run(store->note_health("web", marker.created_at, noted));

  // The held map is shared with whoever took it, so the note has to go into a new map. Changing
  // the old one in place could also race with a reader.
  EXPECT_EQ((*held)->at("web").health, marker.health);
  auto one = load("web");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->health, noted);
  // The clock has not moved, so this answer comes from the cache, and the note must have reached
  // it.
  auto cached = run(store->load_all());
  ASSERT_TRUE(cached);
  EXPECT_EQ((*cached)->at("web").health, noted);
  EXPECT_EQ((*held)->at("web").health, marker.health);
}

// The inotify instances this process holds open: one per store's watch.
std::size_t inotify_instances() {
  // Each open descriptor appears as a link in this directory, and an inotify instance has this
  // fixed link text. The count covers the whole process, so callers compare it with an earlier
  // count.
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code unreadable;
    if (fs::read_symlink(e.path(), unreadable) == "anon_inode:inotify") ++count;
  }
  return count;
}

// A stop cancels a cycle in the middle of its listing: the listing gives up
// its wait while its scan is still queued for the blocking pool, and the
// engine goes, store and all. The scan held the store's watch by a bare
// pointer and ran on freed memory: a pool thread hung on the freed mutex and
// the runtime's shutdown with it, or the process crashed.
TEST(InstanceStoreLifetime, ScanOfAGivenUpListingKeepsTheWatchUntilItHasRun) {
  testing::TempDir tmp;
  runtime::Runtime rt{runtime::RuntimeOptions{1, 1}};
  // Taken before the store exists, so inotify instances opened by others do not matter to the
  // comparisons below.
  const std::size_t before = inotify_instances();
  auto created = testing::block_on(rt, InstanceStore::create(tmp.path()));
  ASSERT_TRUE(created) << created.error().to_string();
  std::optional<InstanceStore> store(std::move(created).value());
  ASSERT_EQ(inotify_instances(), before + 1);

  // The pool's one thread is held: the scan waits in its queue.
  std::promise<void> entered;
  std::promise<void> release;
  // The future is shared so that the callable can be copied. It reports that it is running and
  // then keeps its thread until release is set.
  auto hold = [&entered, released = release.get_future().share()] {
    entered.set_value();
    released.wait();
  };
  auto held = rt.spawn(runtime::run_blocking(hold));
  // Waits until the pool's thread is really taken. Without this the scan could get the thread
  // first and would not be queued when the store goes.
  entered.get_future().wait();

  runtime::CancelToken stop;
  // Cancelled before the listing starts, so the wait is given up at once and the 10 s limit plays
  // no part.
  stop.cancel();
  auto listed = testing::block_on(rt, runtime::with_timeout_unless(stop, 10s, store->load_all_fresh()));
  EXPECT_FALSE(listed.has_value());
  // Destroys the last handle the test has while the scan is still queued. From here on, the scan's
  // own share is what keeps the watch alive, and the count below must still include it.
  store.reset();
  EXPECT_EQ(inotify_instances(), before + 1) << "the queued scan's watch went with the store";

  // Lets the blocked thread finish, after which it takes up the queued scan.
  release.set_value();
  ASSERT_TRUE(std::move(held).wait());
  auto behind_the_scan = [] {};
  // With one thread working through its queue in order, this empty job runs after the scan. Once
  // it is done the scan has ended and dropped its share, so the count must be back where it began.
  testing::block_on(rt, runtime::run_blocking(behind_the_scan));
  EXPECT_EQ(inotify_instances(), before);
}

}  // namespace
}  // namespace brindle::reconciler
