#include <signal.h>

#include <future>

#include "served.hpp"
#include "support/background_program.hpp"
#include "support/eventually.hpp"

namespace brindle::desktop::devtools::testing {
namespace {

using brindle::testing::BackgroundProgram;
using brindle::testing::eventually;
using InspectorLogsTest = ServedInspector;

// The stream's records so far, once `done` holds for them.
template <class Done>
std::vector<utils::Value> records_once(const BackgroundProgram& program, Done done) {
  // The outcome of the wait is dropped: after a timeout the last snapshot is returned, so callers
  // must assert on its size or content.
  std::vector<utils::Value> records;
  eventually([&] {
    records = json_lines(program.out());
    return done(records);
  });
  return records;
}

bool has_message(const std::vector<utils::Value>& records, std::string_view message) {
  for (const auto& r : records) {
    if (text_at(r, "message") == message) return true;
  }
  return false;
}

// The debug record is below the source's Info level and takes no sequence number, so "first" is 1,
// "second" is 2 and the live record is 3.
TEST_F(InspectorLogsTest, BacklogThenLiveRecords) {
  logs_.emit(log::Level::Info, "brindle::orchestrator", "first");
  logs_.emit(log::Level::Debug, "brindle::orchestrator", "below the collector's level");
  logs_.emit(log::Level::Info, "brindle::reconciler", "second", {{"service", "web"}});
  ASSERT_TRUE(start());
  // No --port: found through devtools.json.
  BackgroundProgram stream(BRINDLE_INSPECT, {"logs", "--backlog"}, dir_.path(), "logs");
  // Waits for at least two and then asserts exactly two, so a leaked debug record would show up as
  // an extra one.
  auto records = records_once(stream, [](const auto& r) { return r.size() >= 2; });
  ASSERT_EQ(records.size(), 2u) << stream.err();
  EXPECT_EQ(text_at(records[0], "message"), "first");
  EXPECT_EQ(text_at(records[0], "seq"), "1");
  EXPECT_EQ(text_at(records[1], "message"), "second");
  EXPECT_EQ(text_at(records[1], "fields.service"), "web");

  // A live one, once the stream is subscribed.
  ASSERT_TRUE(eventually([&] { return logs_.subscribers() == 1; }));
  logs_.emit(log::Level::Warn, "brindle::reconciler::health", "Health check failed",
             {{"service", "web"}, {"status_code", "503"}}, "command");
  records = records_once(stream, [](const auto& r) { return r.size() >= 3; });
  ASSERT_EQ(records.size(), 3u);
  const auto& live = records[2];
  EXPECT_EQ(text_at(live, "seq"), "3");
  EXPECT_EQ(text_at(live, "level"), "WARN");
  EXPECT_EQ(text_at(live, "target"), "brindle::reconciler::health");
  EXPECT_EQ(text_at(live, "message"), "Health check failed");
  EXPECT_EQ(text_at(live, "fields.service"), "web");
  EXPECT_EQ(text_at(live, "fields.status_code"), "503");
  EXPECT_EQ(text_at(live, "span"), "command");
  EXPECT_EQ(text_at(live, "dropped_before"), "0");
  EXPECT_NE(text_at(live, "time_unix_nanos"), "0");
}

// The filter has to hold on both paths: one Info and one higher record go through the backlog, and
// another such pair is emitted live.
TEST_F(InspectorLogsTest, LevelWarnLeavesOutInfo) {
  logs_.emit(log::Level::Info, "brindle::api", "info before");
  logs_.emit(log::Level::Error, "brindle::api", "error before");
  ASSERT_TRUE(start());
  BackgroundProgram stream(BRINDLE_INSPECT, {"logs", "--level", "warn", "--backlog"}, dir_.path(), "logs");
  // Without this wait the live pair could be emitted before the stream subscribes and would not
  // test live filtering.
  ASSERT_TRUE(eventually([&] { return logs_.subscribers() == 1; }));
  logs_.emit(log::Level::Info, "brindle::api", "info live");
  logs_.emit(log::Level::Warn, "brindle::api", "warn live");
  // In sequence order: once the last is there, any info record would be too.
  auto records = records_once(stream, [](const auto& r) { return has_message(r, "warn live"); });
  ASSERT_EQ(records.size(), 2u) << stream.err();
  EXPECT_EQ(text_at(records[0], "message"), "error before");
  EXPECT_EQ(text_at(records[1], "message"), "warn live");
  for (const auto& r : records) EXPECT_NE(text_at(r, "level"), "INFO");
}

// "brindle::reconciler" matches itself and "brindle::reconciler::store" but not
// "brindle::api::server".
TEST_F(InspectorLogsTest, TargetPrefixAndLevelOfTheRequest) {
  logs_.emit(log::Level::Info, "brindle::api::server", "api");
  logs_.emit(log::Level::Info, "brindle::reconciler", "reconciler");
  logs_.emit(log::Level::Info, "brindle::reconciler::store", "store");
  ASSERT_TRUE(start());
  auto stub = client();

  v1::StreamLogsRequest request;
  request.set_backlog(true);
  request.set_target_prefix("brindle::reconciler");
  grpc::ClientContext context;
  auto reader = stub->StreamLogs(&context, request);
  v1::LogRecord record;
  std::vector<std::string> messages;
  while (messages.size() < 2 && reader->Read(&record)) messages.push_back(record.message());
  EXPECT_EQ(messages, (std::vector<std::string>{"reconciler", "store"}));
  // The log stream has no end of its own, so it is cancelled before Finish, which would otherwise
  // wait for the server's status.
  context.TryCancel();
  reader->Finish();

  struct Case {
    int min_level;
    grpc::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {42, grpc::StatusCode::INVALID_ARGUMENT, "min_level 42 is out of range"},
      {-1, grpc::StatusCode::INVALID_ARGUMENT, "min_level -1 is out of range"},
      {6, grpc::StatusCode::INVALID_ARGUMENT, "min_level 6 is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.min_level);
    v1::StreamLogsRequest bad;
    // A proto3 enum field carries numbers outside its named values over the wire, so the range
    // check under test is the server's.
    bad.set_min_level(static_cast<v1::Level>(c.min_level));
    grpc::ClientContext bad_context;
    auto bad_reader = stub->StreamLogs(&bad_context, bad);
    // A refused stream delivers no record; the reason is available from Finish once Read has
    // returned false.
    EXPECT_FALSE(bad_reader->Read(&record));
    auto status = bad_reader->Finish();
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
  }
}

// A client that stops reading during a burst: the collector never waits
// for it, the stream loses the oldest records and says how many.
TEST_F(InspectorLogsTest, StalledReaderLosesRecordsNotTheCollector) {
  ASSERT_TRUE(start());
  BackgroundProgram stream(BRINDLE_INSPECT, {"logs"}, dir_.path(), "logs");
  ASSERT_TRUE(eventually([&] { return logs_.subscribers() == 1; }));
  logs_.emit(log::Level::Info, "test", "ready");
  // Seeing this record in the output proves that it was delivered before the stop, so any later
  // loss can only concern the burst.
  ASSERT_FALSE(records_once(stream, [](const auto& r) { return has_message(r, "ready"); }).empty());
  stream.signal(SIGSTOP);

  // With 1024 bytes of payload each, 20000 records come to about 20 MB.
  constexpr int kBurst = 20000;
  // Big enough that the connection's windows and buffers cannot take the burst.
  const std::string payload(1024, 'x');
  // Emitting on another thread lets the wait below put a limit on it: if a consumer blocked inside
  // emit, the test would report that after 60 seconds.
  auto burst = std::async(std::launch::async, [&] {
    for (int i = 0; i < kBurst; ++i) logs_.emit(log::Level::Info, "test", "burst", {{"payload", payload}});
  });
  ASSERT_EQ(burst.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the collector was held up";
  burst.get();
  // Comes after the burst and is the newest record, so dropping the oldest spares it. It carries
  // the count of losses directly before it and marks the end of the output to wait for.
  logs_.emit(log::Level::Info, "test", "after");
  stream.signal(SIGCONT);

  // Parsed once it is there: the output runs to megabytes.
  ASSERT_TRUE(eventually([&] { return stream.out().find(R"("message":"after")") != std::string::npos; }))
      << stream.err();
  auto records = json_lines(stream.out());
  std::uint64_t received = 0;
  std::uint64_t dropped = 0;
  for (const auto& r : records) {
    // Each count covers the gap just before its record, so the sum is the total loss. If 300
    // records arrived, the counts would have to add up to 19700.
    dropped += std::stoull(text_at(r, "dropped_before"));
    if (text_at(r, "message") == "burst") ++received;
  }
  EXPECT_GT(dropped, 0u);
  // Every record of the burst arrived or was counted, once.
  EXPECT_EQ(received + dropped, static_cast<std::uint64_t>(kBurst));

  auto stub = client();
  grpc::ClientContext context;
  v1::Metrics metrics;
  ASSERT_TRUE(stub->GetMetrics(&context, {}, &metrics).ok());
  // The inspector's own total has to agree with what the single stream reported to its reader.
  EXPECT_EQ(metrics.log_dropped_total(), dropped);
}

TEST_F(InspectorLogsTest, StreamEndsWhenItsReaderGoesOrTheInspectorStops) {
  ASSERT_TRUE(start());
  {
    BackgroundProgram reader(BRINDLE_INSPECT, {"logs"}, dir_.path(), "killed");
    ASSERT_TRUE(eventually([&] { return logs_.subscribers() == 1; }));
    reader.signal(SIGKILL);
    ASSERT_TRUE(reader.wait());
    // The server learns of a killed client only through the broken connection, hence the wait
    // rather than an immediate check.
    EXPECT_TRUE(eventually([&] { return logs_.subscribers() == 0; })) << "the broken stream stayed subscribed";
  }
  BackgroundProgram reader(BRINDLE_INSPECT, {"logs"}, dir_.path(), "stopped");
  ASSERT_TRUE(eventually([&] { return logs_.subscribers() == 1; }));
  // Destroying the inspector has to end open streams before it returns, so the count is checked at
  // once, without waiting. The reader must take this as a normal end and exit with 0.
  inspector_.reset();
  EXPECT_EQ(logs_.subscribers(), 0u);
  EXPECT_EQ(reader.wait(), 0) << reader.err();
}

}  // namespace
}  // namespace brindle::desktop::devtools::testing
