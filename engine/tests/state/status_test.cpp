// Status records built from markers and their compact API form.
#include <gtest/gtest.h>

#include "manifest/manifest.hpp"
#include "state/markers.hpp"
#include "reconciler/state/types.hpp"
#include "utils/formats/json_writer.hpp"

namespace brindle::reconciler {
namespace {

using test::at;

// Writes one status through a fresh writer and takes the finished text. Both status tests that
// compare the whole JSON go through here, so they pin key order, explicit nulls and omitted keys
// all at once.
std::string status_json(const ServiceStatus& s) {
  utils::JsonWriter w;
  write_json(w, s);
  return w.take();
}

TEST(ServiceStatusTest, FromMarker) {
  // An unset pid, port or started_at means the status must leave that field unset too. log_paths
  // covers stdout_path and stderr_path together: a row expects both or neither.
  struct Case {
    std::string label;
    InstanceMarker marker;
    std::optional<std::uint32_t> pid;
    std::optional<std::uint16_t> port;
    std::optional<Timestamp> started_at;
    bool log_paths;
  };
  auto no_port = test::binary_marker();
  no_port.process->port.reset();
  auto neither = test::binary_marker();
  neither.process.reset();
  // Holds process and static information at once, with the process port cleared. The pid 48213 and
  // the start time must come from the process, while the port falls back to the static record's
  // 4173.
  auto both = test::binary_marker();
  both.process->port.reset();
  both.static_info = test::static_marker().static_info;
  const Case cases[] = {
      {"binary", test::binary_marker(), 48213, 8080, at("2026-03-14T09:26:53.118204113Z"), true},
      {"binary without port", no_port, 48213, std::nullopt, at("2026-03-14T09:26:53.118204113Z"), true},
      {"static", test::static_marker(), std::nullopt, 4173, at("2026-03-14T09:27:01.502230417Z"), false},
      {"neither", neither, std::nullopt, std::nullopt, std::nullopt, false},
      {"both, process without port", both, 48213, 4173, at("2026-03-14T09:26:53.118204113Z"), true},
  };
  for (const auto& c : cases) {
    // The state is Running for each row, even for the marker with neither record. from_marker
    // reports what the marker says and does not look for evidence that something is alive.
    auto s = ServiceStatus::from_marker(c.marker);
    EXPECT_EQ(s.state, ServiceState::Running) << c.label;
    EXPECT_EQ(s.pid, c.pid) << c.label;
    EXPECT_EQ(s.port, c.port) << c.label;
    EXPECT_EQ(s.started_at, c.started_at) << c.label;
    EXPECT_EQ(s.stdout_path.has_value(), c.log_paths) << c.label;
    EXPECT_EQ(s.stderr_path.has_value(), c.log_paths) << c.label;
    // A marker has nothing to say about a stop or an error, so both stay empty whatever kind of
    // service it describes.
    EXPECT_FALSE(s.stopped_at) << c.label;
    EXPECT_FALSE(s.error_message) << c.label;
  }
}

TEST(ServiceStatusTest, FromMarkerCopiesHealthAndRestart) {
  auto m = test::binary_marker();
  // The counters 4, 2 and 3 and the four times in these two records all differ, so a value copied
  // into the wrong field or from the wrong record breaks the whole-record comparisons below.
  m.health = {HealthStatus::unhealthy("refused"), 4, at("2026-03-14T09:27:00Z"), at("2026-03-14T09:27:10Z")};
  m.restart = {2, at("2026-03-14T09:20:00Z"), at("2026-03-14T09:30:00Z"), 3};
  auto s = ServiceStatus::from_marker(m);
  EXPECT_EQ(s.health, m.health);
  EXPECT_EQ(s.restart, m.restart);
  EXPECT_EQ(s.stdout_path, m.process->stdout_path);
}

// A missing pid is written as null, but missing log paths drop their keys altogether, so the
// object ends with restart. Clients can therefore see a null pid but no null stdout_path.
TEST(ServiceStatusTest, StaticStatusJsonHasNoLogPaths) {
  EXPECT_EQ(status_json(ServiceStatus::from_marker(test::static_marker())),
            R"({"state":"Running","pid":null,"port":4173,"started_at":"2026-03-14T09:27:01.502230417Z",)"
            R"("stopped_at":null,"error_message":null,)"
            R"("health":{"status":"unknown","consecutive_failures":0,"last_check":null,"next_check":"2026-03-14T09:27:01.502418840Z"},)"
            R"("restart":{"count":0,"last_restart":null,"next_eligible":null,"consecutive_failures":0}})");
}

TEST(ServiceStatusTest, FromProcessInfoHasDefaultRecords) {
  // Copies the process record out, because the marker it belongs to is a temporary that ends with
  // this statement.
  const auto process = *test::binary_marker("web").process;
  // Without a marker there is no health or restart history, so both records take their defaults:
  // status unknown, counters at zero and times null. The port follows the second argument, null
  // for nullopt and 8080 in the last check.
  EXPECT_EQ(status_json(ServiceStatus::from_process_info(process, std::nullopt)),
            R"({"state":"Running","pid":48213,"port":null,"started_at":"2026-03-14T09:26:53.118204113Z",)"
            R"("stopped_at":null,"error_message":null,)"
            R"("health":{"status":"unknown","consecutive_failures":0,"last_check":null,"next_check":null},)"
            R"("restart":{"count":0,"last_restart":null,"next_eligible":null,"consecutive_failures":0},)"
            R"("stdout_path":"/data/services/web/stdout.log","stderr_path":"/data/services/web/stderr.log"})");
  EXPECT_EQ(ServiceStatus::from_process_info(process, 8080).port, 8080);
}

TEST(ServiceInstanceTest, FlattensTheServiceAndEndsWithStatus) {
  auto manifest = manifest::Manifest::from_string(
      R"({"version":"1","services":{"web":{"label":"Web","source":"s","type":"static","port":4173}}})");
  ASSERT_TRUE(manifest) << manifest.error().to_string();
  ServiceInstance instance{manifest->services.at("web"), ServiceStatus::from_marker(test::static_marker("web"))};
  auto text = to_json(instance);
  ASSERT_TRUE(text) << text.error();
  // rfind with position 0 can match at the very start or not at all, so a result of 0 means the
  // text begins with this prefix.
  EXPECT_EQ(text->rfind(R"({"name":"web","label":"Web","source":"s",)", 0), 0u) << *text;
  // Neither shutdown_timeout nor runtime_config is in the manifest text above. The flattened form
  // writes the values the parsed service holds, here 5s and an empty object.
  EXPECT_NE(text->find(R"("shutdown_timeout":"5s","type":"static","port":4173,)"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("runtime_config":{},"status":{"state":"Running",)"), std::string::npos) << *text;
  EXPECT_EQ(text->find(R"("service")"), std::string::npos);
  // The last two braces close status and then the instance, so no key may follow status.
  EXPECT_EQ(text->substr(text->size() - 2), "}}");

  // A list is the single texts joined by a bare comma inside brackets, so both forms must share
  // one way of writing an instance.
  auto list = to_json(std::vector<ServiceInstance>{instance, instance});
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, "[" + *text + "," + *text + "]");
}

TEST(ServiceInstanceTest, NonUtf8LogPathFailsWithoutPartialText) {
  auto manifest = manifest::Manifest::from_string(
      R"({"version":"1","services":{"web":{"label":"Web","source":"s","type":"binary","binary":"b"}}})");
  ASSERT_TRUE(manifest);
  auto status = ServiceStatus::from_marker(test::binary_marker("web"));
  // The byte 0xfe cannot occur in valid UTF-8, while a POSIX path may hold it. The whole
  // conversion must fail with an error, since JSON text cut off at the path would be of no use to
  // a caller.
  status.stdout_path = std::string("/data/\xfe.log");
  auto text = to_json(ServiceInstance{manifest->services.at("web"), status});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "path contains invalid UTF-8 characters");
}

TEST(ReconcilerStatusTest, CompactFormWithNullsAndZeroCounters) {
  // A default record is already a complete answer: stopped, no version, no times and eight
  // counters at zero, each written out.
  ReconcilerStatus s;
  EXPECT_EQ(*to_json(s),
            R"({"status":"stopped","manifest_version":null,"last_reconciliation_at":null,"next_reconciliation_at":null,)"
            R"("services_total":0,"services_running":0,"services_stopped":0,"services_failed":0,)"
            R"("services_starting":0,"services_downloading":0,"services_initializing":0,"services_not_supported":0})");
  s.status = ReconcilerStatusEnum::Running;
  s.manifest_version = "1.2";
  s.last_reconciliation_at = at("2026-03-14T09:27:00Z");
  s.services_total = 3;
  s.services_running = 2;
  auto text = *to_json(s);
  // Checks the start of the text up to services_running, which covers the fields set above and the
  // next_reconciliation_at that was left null between them.
  EXPECT_EQ(text.rfind(R"({"status":"running","manifest_version":"1.2","last_reconciliation_at":"2026-03-14T09:27:00Z",)"
                       R"("next_reconciliation_at":null,"services_total":3,"services_running":2,)",
                       0),
            0u)
      << text;
}

TEST(LogEntryTest, CompactList) {
  // Both entries carry the same time, and the list keeps their given order. The .250 fraction
  // keeps three digits, and the quotes inside the first message must come out escaped.
  std::vector<LogEntry> entries = {
      {at("2026-03-14T09:27:00.250Z"), "error", "bind: \"address in use\"", LogSource::Stderr},
      {at("2026-03-14T09:27:00.250Z"), "info", "ready", LogSource::Stdout},
  };
  EXPECT_EQ(*to_json(entries),
            R"([{"timestamp":"2026-03-14T09:27:00.250Z","level":"error","message":"bind: \"address in use\"","source":"stderr"},)"
            R"({"timestamp":"2026-03-14T09:27:00.250Z","level":"info","message":"ready","source":"stdout"}])");
  // System is the source that the list above does not use, so its text is checked directly.
  EXPECT_EQ(log_source_text(LogSource::System), "system");
}

TEST(ReconcileVocabularyTest, LogForms) {
  struct Case {
    ReconcileAction action;
    std::string_view name;
  };
  const Case cases[] = {{ReconcileAction::Start, "Start"},
                        {ReconcileAction::Stop, "Stop"},
                        {ReconcileAction::Restart, "Restart"},
                        {ReconcileAction::HealthCheck, "HealthCheck"},
                        {ReconcileAction::Nothing, "Nothing"}};
  // Log names keep the enumerator's capitals, as in Restart. ReconcilerStatusEnum differs in JSON,
  // where Running is written as running.
  for (const auto& c : cases) EXPECT_EQ(fmt::format("{}", c.action), c.name);
  EXPECT_EQ(fmt::format("{}", ServiceState::Downloading), "Downloading");

  // The last two members have the same type, so swapping them would still compile. Reading them
  // back pins the order as previous state, then new state.
  ReconcileResult r{"web", ReconcileAction::Restart, false, "Operation timed out: stop", ServiceState::Running,
                    ServiceState::Stopped};
  EXPECT_EQ(r.previous_state, ServiceState::Running);
  EXPECT_EQ(r.new_state, ServiceState::Stopped);
}

TEST(HealthInfoTest, CompactAnswerOfTheHealthRoute) {
  // An unhealthy status adds status_reason right after status. The unknown status in the tests
  // above has no such key.
  HealthInfo h{HealthStatus::unhealthy("HTTP 503"), 1, at("2026-03-14T09:27:13.500Z"), std::nullopt};
  EXPECT_EQ(to_json(h),
            R"({"status":"unhealthy","status_reason":"HTTP 503","consecutive_failures":1,)"
            R"("last_check":"2026-03-14T09:27:13.500Z","next_check":null})");
}

}  // namespace
}  // namespace brindle::reconciler
