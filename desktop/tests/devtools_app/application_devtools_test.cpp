// The inspector as the running application serves it: brindle-inspect
// against brindle-desktop with BRINDLE_TEST_NO_STARTUP=1, log events written
// through the test hooks. Each case runs in a desktop session of its own,
// so that 3033 is free in its network namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/background_program.hpp"
#include "support/desktop_app.hpp"
#include "support/desktop_session.hpp"
#include "support/eventually.hpp"
#include "support/run_harness.hpp"
#include "support/temp_dir.hpp"

namespace brindle::desktop::testing {
namespace {

using ::brindle::testing::BackgroundProgram;
using ::brindle::testing::eventually;
using ::brindle::testing::TempDir;

// protobuf's JSON form writes 64-bit numbers as texts, others as numbers.
std::string text_of(const Json& value) {
  // A text is returned without the quotes that dump() would add, so 503 and "503" both become 503.
  // A missing or null field becomes an empty text, which std::stoull in the callers refuses with
  // an exception.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

// The arguments are pasted unquoted into a command line. The whole output has to be a single JSON
// value, so this suits config and metrics but not logs, which prints one record per line. A failed
// run and unreadable output both give nullopt, which lets callers poll it.
std::optional<Json> inspect(const std::string& arguments) {
  auto out = run_tool(std::string(BRINDLE_INSPECT) + " " + arguments);
  if (!out) return std::nullopt;
  auto parsed = Json::parse(*out, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::vector<Json> lines_of(const std::string& out) {
  std::vector<Json> records;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto parsed = Json::parse(line, nullptr, false);
    // A line that is not JSON is skipped, such as the last one when the program is still in the
    // middle of writing it; the next poll reads it whole.
    if (!parsed.is_discarded()) records.push_back(parsed);
  }
  return records;
}

// Parses all the output so far at each call, so it can be polled while the stream runs. The first
// match is returned, so a message written several times does no harm.
std::optional<Json> record_with_message(const BackgroundProgram& stream, const std::string& message) {
  for (const auto& record : lines_of(stream.out())) {
    if (record.value("message", "") == message) return record;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> discovery_file() {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir == nullptr) return std::nullopt;
  std::error_code ec;
  // The error_code forms keep a directory that vanishes or cannot be read from throwing. Such an
  // error ends the walk and counts as not found, and the tests then try again.
  for (std::filesystem::recursive_directory_iterator it(runtime_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == "devtools.json") return it->path();
  }
  return std::nullopt;
}

// 0 stands for no port yet: no file, a file that does not parse, or a record without a port.
// Polling for a value other than 0 therefore waits for a readable record, not merely for the file.
std::uint16_t published_port() {
  auto path = discovery_file();
  if (!path) return 0;
  std::ifstream file(*path);
  auto record = Json::parse(file, nullptr, false);
  return record.is_discarded() ? 0 : record.value("port", 0);
}

// A failed assertion here returns from this helper alone: the calling test is marked as failed but
// goes on with its next statement.
void write_log(const DesktopApp& app, const std::string& level, const std::string& message, Json fields = Json::object()) {
  auto answer = app.request(
      {{"op", "log"}, {"level", level}, {"target", "brindle::reconciler"}, {"message", message}, {"fields", fields}});
  ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
}

TEST(ApplicationInspector, ListensOnLoopback3033OnlyAndNamesItInDevtoolsJson) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  DesktopApp app;
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  ASSERT_TRUE(eventually([] { return discovery_file().has_value(); }));

  auto listening = run_tool("ss -Hltn");
  ASSERT_TRUE(listening);
  std::vector<std::string> on_3033;
  std::istringstream lines(*listening);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream columns(line);
    std::string state, recv_q, send_q, local;
    columns >> state >> recv_q >> send_q >> local;
    // The colon belongs to the suffix, so that a listener on 13033 does not match.
    if (local.ends_with(":3033")) on_3033.push_back(local);
  }
  EXPECT_EQ(on_3033, std::vector<std::string>{"127.0.0.1:3033"}) << *listening;

  const auto path = *discovery_file();
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so none of these
  // may be set beside read and write for the owner.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  std::ifstream file(path);
  auto record = Json::parse(file, nullptr, false);
  EXPECT_EQ(record.value("port", 0), 3033);
  EXPECT_EQ(record.value("pid", 0), app.pid());
  EXPECT_EQ(record.value("schema", ""), "brindle.devtools.v1");
}

TEST(ApplicationInspector, LogsStreamTheBacklogThenHookRecordsAtTheLevelAsked) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  DesktopApp app;
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  ASSERT_TRUE(eventually([] { return discovery_file().has_value(); }));
  // Written before either stream is started, so it can reach one through the backlog alone.
  write_log(app, "info", "written before the stream");

  TempDir dir;
  BackgroundProgram all(BRINDLE_INSPECT, {"logs", "--backlog"}, dir.path(), "all");
  BackgroundProgram warn(BRINDLE_INSPECT, {"logs", "--level", "warn"}, dir.path(), "warn");
  ASSERT_TRUE(eventually([&] { return record_with_message(all, "written before the stream").has_value(); }))
      << all.err();

  // Streams subscribe once their call is in; a record is written until each
  // has seen one, so that none of the checked records is sent too early.
  ASSERT_TRUE(eventually([&] {
    // Sent as a warning because it has to pass the filter of both streams. Repeats are harmless,
    // as the lookup takes the first match.
    write_log(app, "warn", "stream ready");
    return record_with_message(all, "stream ready") && record_with_message(warn, "stream ready");
  }));
  write_log(app, "info", "live info", {{"service", "web"}});
  write_log(app, "error", "live error", {{"service", "web"}, {"status_code", "503"}});
  // The error is the last record written. Once a stream shows it, the info record before it should
  // have arrived as well, which is why the lookups below have no wait of their own.
  ASSERT_TRUE(eventually([&] { return record_with_message(warn, "live error").has_value(); })) << warn.err();
  ASSERT_TRUE(eventually([&] { return record_with_message(all, "live error").has_value(); })) << all.err();

  auto info = *record_with_message(all, "live info");
  EXPECT_EQ(info.value("level", ""), "INFO");
  EXPECT_EQ(info.value("target", ""), "brindle::reconciler");
  EXPECT_EQ(text_of(info["fields"]["service"]), "web");
  auto error = *record_with_message(warn, "live error");
  EXPECT_EQ(error.value("level", ""), "ERROR");
  EXPECT_EQ(text_of(error["fields"]["status_code"]), "503");
  // Tells something only because "live error", written later, has already arrived: an info record
  // let through by the filter would be in the output by now.
  EXPECT_FALSE(record_with_message(warn, "live info").has_value());

  // The collector's level moved below info: a debug record now reaches the
  // stream that asked for none in particular.
  // Subscribed before the move, so that the stream follows the collector's
  // level rather than keeping the one of its subscription.
  BackgroundProgram collector_level(BRINDLE_INSPECT, {"logs"}, dir.path(), "collector_level");
  ASSERT_TRUE(eventually([&] {
    write_log(app, "info", "collector stream ready");
    return record_with_message(collector_level, "collector stream ready").has_value();
  })) << collector_level.err();
  ASSERT_TRUE(app.request({{"op", "log_level"}, {"level", "debug"}}).value("ok", false));
  ASSERT_TRUE(eventually([&] {
    // Written again at each try, so that a record sent before the new level takes hold does not
    // decide the result.
    write_log(app, "debug", "debug after the level change");
    return record_with_message(collector_level, "debug after the level change").has_value();
  })) << collector_level.err();
}

TEST(ApplicationInspector, ConfigAndMetricsAreTheApplicationsOwn) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  DesktopApp app;
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  ASSERT_TRUE(eventually([] { return discovery_file().has_value(); }));

  auto config = inspect("config");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->value("identifier", ""), "com.qdx.brindle");
  EXPECT_EQ(config->value("version", ""), "1.0.1");
  // The configuration is a text inside the answer that holds JSON itself, hence the second parse.
  auto record = Json::parse(config->value("configuration_json", ""), nullptr, false);
  EXPECT_EQ(record["windows"][0]["inner_size"]["width"], 1200);
  EXPECT_EQ(record["windows"][0]["inner_size"]["height"], 800);
  std::uint64_t granted = 0;
  // The counts are summed over all kinds, so a command added or removed changes the total, while
  // one moved from one kind to another does not.
  for (const auto& [kind, count] : (*config)["granted_commands"].items()) granted += std::stoull(text_of(count));
  EXPECT_EQ(granted, 130u);

  auto first = inspect("metrics");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->value("service_mode", ""), "embedded");
  auto answer = app.eval("return await window.__BRINDLE_INVOKE__('plugin:opener|open_url', "
                         "{url: 'file:///not-allowed'}).then(() => 'ran', e => String(e));");
  // Resolved or rejected, the promise ends in a text, so this shows that the call came back, not
  // how it ended. It is made for the counters compared below.
  EXPECT_TRUE(answer.is_string()) << answer.dump();
  std::optional<Json> second;
  ASSERT_TRUE(eventually([&] {
    second = inspect("metrics");
    // A larger uptime proves that this snapshot is later than the first. A failed run leaves
    // second empty and is tried again.
    return second && std::stoull(text_of((*second)["uptime_ms"])) > std::stoull(text_of((*first)["uptime_ms"]));
  }));
  EXPECT_GT(std::stoull(text_of((*second)["command_calls_total"])),
            std::stoull(text_of((*first)["command_calls_total"])));
  // The counter is keyed by the plugin's name, the part between "plugin:" and "|" in the command.
  // Without such an entry the text is empty and std::stoull throws, which fails the case as well.
  EXPECT_GE(std::stoull(text_of((*second)["command_calls"]["opener"])), 1u);
}

// Whichever way the application ends, its discovery file goes with it.
TEST(ApplicationInspector, DevtoolsJsonIsRemovedWhenTheApplicationEnds) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  struct Case {
    std::string name;
    std::function<void(DesktopApp&)> end;
  };
  const std::vector<Case> cases = {
      {"the page's exit command",
       [](DesktopApp& app) { (void)app.eval("window.__BRINDLE_INVOKE__('plugin:process|exit', {code: 0}); return true;"); }},
      {"SIGTERM", [](DesktopApp& app) { app.signal(SIGTERM); }},
  };
  // The applications run one after the other in the same session. A discovery file left by the
  // first would satisfy the second one's wait at once, so its removal matters to the next round
  // too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopApp app;
    ASSERT_TRUE(app.wait_until_ready()) << app.err();
    ASSERT_TRUE(eventually([] { return discovery_file().has_value(); }));
    // Taken while the application runs, since a search after its end should find nothing and could
    // not tell which path to check.
    const auto path = *discovery_file();
    c.end(app);
    // Status 0 is asked of SIGTERM too: the signal has to lead to an orderly shutdown, not kill
    // the process.
    EXPECT_EQ(app.wait(std::chrono::seconds(60)), 0) << app.err();
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

// A listener on 127.0.0.1:port held by the test, closed with the returned fd.
int hold_port(std::uint16_t port, bool reuseport) {
  // A failed socket call is not checked by itself: bind then fails on the descriptor -1, and the
  // caller gets -1 as for a port already taken.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  // Has to be set before bind. Linux lets two sockets share a port when both carry the option and
  // belong to the same user.
  if (reuseport) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct PortCase {
  // Also becomes the end of the test's name, so it has to be unique and made of letters, digits
  // and underscores.
  std::string name;
  // Taken by the test before the application starts.
  std::vector<std::uint16_t> held;
  // Held with SO_REUSEPORT, which gRPC's default would share.
  bool reuseport;
  std::uint16_t expected;
};

// Named in the test list by its case, not its bytes.
void PrintTo(const PortCase& c, std::ostream* out) { *out << c.name; }

class ApplicationInspectorPort : public ::testing::TestWithParam<PortCase> {};

TEST_P(ApplicationInspectorPort, TakesTheFirstFreePortOfTheTable) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  const auto& c = GetParam();
  std::vector<int> holders;
  for (auto port : c.held) {
    holders.push_back(hold_port(port, c.reuseport));
    // If the port cannot be held, the application could find it in another state than the case
    // describes, so the case stops here.
    ASSERT_GE(holders.back(), 0) << port;
  }
  DesktopApp app;
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  ASSERT_TRUE(eventually([] { return published_port() != 0; })) << app.err();
  EXPECT_EQ(published_port(), c.expected);
  // The port is named outright, so an answer shows that the inspector really serves there and has
  // not merely written the number down.
  auto metrics = inspect("--port " + std::to_string(c.expected) + " metrics");
  EXPECT_TRUE(metrics.has_value());
  // The ports stay held until the inspector has answered; closed earlier, they could be free while
  // the application still chooses.
  for (int fd : holders) ::close(fd);
}

// The cases trace the order 3033, 1025, 1026. With 3033 held the next is 1025, and with both held
// it is 1026. The last case holds the same port as the first but shareable: a server that binds
// with SO_REUSEPORT would get 3033 there and fail the expected 1025.
INSTANTIATE_TEST_SUITE_P(Ports, ApplicationInspectorPort,
                         ::testing::Values(PortCase{"Held3033", {3033}, false, 1025},
                                           PortCase{"Held3033And1025", {3033, 1025}, false, 1026},
                                           PortCase{"Held3033WithReusePort", {3033}, true, 1025}),
                         [](const auto& info) { return info.param.name; });

// brindle-inspect where nobody may run it: the build tree may lie below a
// 0700 directory, which would fail the exec before any call is made.
class RunnableCopy {
 public:
  RunnableCopy() {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's.
    char pattern[] = "/tmp/brindle-devtools-client-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    // mkdtemp creates the directory with mode 0700, which would keep nobody out just as the build
    // tree may.
    std::filesystem::permissions(dir_, std::filesystem::perms(0755));
    std::filesystem::copy_file(BRINDLE_INSPECT, dir_ / "brindle-inspect");
    std::filesystem::permissions(dir_ / "brindle-inspect", std::filesystem::perms(0755));
  }
  ~RunnableCopy() {
    // With an error_code the removal does not throw out of the destructor; a leftover directory is
    // accepted.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path() const { return (dir_ / "brindle-inspect").string(); }

 private:
  // Stays empty when mkdtemp fails, and nothing is copied then.
  std::filesystem::path dir_;
};

TEST(ApplicationInspector, CallsOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to call as nobody";
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  DesktopApp app;
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  ASSERT_TRUE(eventually([] { return published_port() != 0; }));
  // Gives the backlog something to show, so that the empty output of logs below means a refusal
  // and not an empty log.
  write_log(app, "warn", "not for nobody");
  RunnableCopy copy;
  // Passed on the command line because nobody cannot read the discovery file, whose mode is 0600.
  const std::string port = std::to_string(published_port());
  // The control run: the same copy and port work for the test's own user, so the failures below
  // come from the change of user.
  ASSERT_EQ(::brindle::testing::run_program(copy.path(), {"--port", port, "metrics"}).exit_code, 0);
  for (const auto& call : std::vector<std::vector<std::string>>{{"metrics"}, {"logs", "--backlog"}}) {
    SCOPED_TRACE(call[0]);
    std::vector<std::string> args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", copy.path(), "--port", port};
    args.insert(args.end(), call.begin(), call.end());
    auto run = ::brindle::testing::run_program("/usr/bin/setpriv", args);
    EXPECT_EQ(run.exit_code, 1);
    // Closed as it is accepted: no call of another user reaches a method.
    EXPECT_TRUE(run.err.starts_with("brindle-inspect: UNAVAILABLE: ")) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

// gRPC speaks HTTP/2 alone: a plain HTTP/1.1 request gets no answer.
TEST(ApplicationInspector, PlainHttpGetsNoHttpAnswer) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  DesktopApp app;
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  ASSERT_TRUE(eventually([] { return published_port() != 0; }));
  // curl writes 000 as the code when it received no HTTP response. It also exits with an error
  // then, which the closing "; true" hides, so that the output can still be compared.
  auto status = run_tool("curl -s --max-time 2 -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                         std::to_string(published_port()) + "/; true");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, "000");
  // The refused request must not have harmed the server: a proper call is still answered.
  EXPECT_TRUE(inspect("metrics").has_value());
}

// An inspector that stops reading during a burst holds up neither the
// application nor its page; its stream says what it lost.
TEST(ApplicationInspector, StalledStreamDuringABurstDropsAndCountsRecords) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  DesktopApp app;
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  ASSERT_TRUE(eventually([] { return published_port() != 0; }));
  TempDir dir;
  BackgroundProgram stream(BRINDLE_INSPECT, {"logs"}, dir.path(), "stream");
  ASSERT_TRUE(eventually([&] {
    write_log(app, "info", "stream ready");
    return record_with_message(stream, "stream ready").has_value();
  })) << stream.err();
  // Stopped only once subscribed. A stopped process keeps its connection open but reads nothing,
  // so the records pile up on the sending side.
  stream.signal(SIGSTOP);
  // Records of 1 KB, so that the connection's buffers cannot take them all.
  const std::string payload(1024, 'x');
  // One request writes 20000 records with 1024 bytes of payload, about 20 MB in all.
  auto burst = app.request({{"op", "log"},
                            {"level", "info"},
                            {"target", "brindle::reconciler"},
                            {"message", "burst"},
                            {"fields", {{"payload", payload}}},
                            {"count", "20000"}});
  ASSERT_TRUE(burst.value("ok", false)) << burst.dump();
  // Asked while the reader is still stopped, so an answer shows that the page's commands do not
  // wait for the stream.
  auto answer = app.eval("return await window.__BRINDLE_INVOKE__('plugin:app|version', {});");
  EXPECT_EQ(answer, "1.0.1") << answer.dump();
  write_log(app, "info", "after the burst");
  stream.signal(SIGCONT);
  // A plain text search spares parsing thousands of lines at each poll. It relies on the tool
  // printing no space after the colon.
  ASSERT_TRUE(eventually([&] { return stream.out().find(R"("message":"after the burst")") != std::string::npos; }))
      << stream.err();
  std::uint64_t dropped = 0;
  std::uint64_t received = 0;
  for (const auto& record : lines_of(stream.out())) {
    // Records without the field count as 0. The losses are added up because they may be reported
    // in several places of the stream.
    dropped += std::stoull(text_of(record.value("dropped_before", Json("0"))));
    if (record.value("message", "") == "burst") ++received;
  }
  EXPECT_GT(dropped, 0u);
  // The two numbers need not add up to 20000 here; the case asks that some records were lost and
  // that the loss was reported.
  EXPECT_LT(received, 20000u);
}

}  // namespace
}  // namespace brindle::desktop::testing
