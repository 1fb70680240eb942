// brindle-harness api serve: the HTTP API over a real engine, driven with
// an HTTP client as a user's script would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "archive/archive_fixture.hpp"
#include "support/eventually.hpp"
#include "support/taken_port.hpp"
#include "support/http_client.hpp"
#include "support/http_test_server.hpp"
#include "support/namespaces.hpp"
#include "support/temp_dir.hpp"

namespace brindle {
namespace {

using namespace std::chrono_literals;
using testing::HttpAnswer;
using testing::HttpAsk;

// One `api serve` process over a temporary data and cache directory.
class ApiServe {
 public:
  explicit ApiServe(std::vector<std::string> extra = {}, std::string port = "0") {
    std::vector<std::string> args = {BRINDLE_HARNESS_PATH, "api",   "serve", "--port", port, "--data",
                                     (tmp_ / "data").string(), "--cache", (tmp_ / "cache").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    start(args);
  }
  ~ApiServe() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  bool listening() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& dir() const { return tmp_.path(); }
  std::string stderr_text() const {
    std::ifstream in(tmp_ / "stderr.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  HttpAnswer ask(std::string method, std::string target, std::string body = {},
                 std::vector<std::string> headers = {}) const {
    HttpAsk a;
    a.method = std::move(method);
    a.body = std::move(body);
    a.headers = std::move(headers);
    return testing::http_request(testing::loopback_url(port_, target), a);
  }
  HttpAnswer post_json(std::string target, std::string body, std::vector<std::string> headers = {}) const {
    headers.push_back("Content-Type: application/json");
    return ask("POST", std::move(target), std::move(body), std::move(headers));
  }

  // Sends the signal and waits for the exit code (128 + signal if killed).
  int stop(int sig = SIGTERM) {
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string first_line() const { return first_line_; }

 private:
  void start(const std::vector<std::string>& args) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const std::string err_path = (tmp_ / "stderr.txt").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(err, 2);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
    // The first line: "listening 127.0.0.1:PORT", or nothing when it failed.
    std::string line;
    pollfd p{out_, POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 15000) > 0) {
      char buf[256];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    first_line_ = line.substr(0, line.find('\n'));
    constexpr std::string_view kPrefix = "listening 127.0.0.1:";
    if (first_line_.starts_with(kPrefix)) port_ = static_cast<std::uint16_t>(std::stoi(first_line_.substr(kPrefix.size())));
  }

  testing::TempDir tmp_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::uint16_t port_ = 0;
  std::string first_line_;
};

constexpr std::string_view kEmptyManifest = R"({"version":"1.0","services":{}})";

std::string without_date(std::string head) { return std::regex_replace(head, std::regex("\r\nDate: [^\r]*"), ""); }

// The exact bytes of the API's answers, Date aside: status line, header
// names, their order and values, and bodies, on one kept-alive connection.
// A cheaper answer path must not change any of them.
TEST(ApiServeCli, AnswersAreExactOnTheWire) {
  ApiServe api;
  ASSERT_TRUE(api.listening()) << api.stderr_text();
  const std::string vary = "vary: origin, access-control-request-method, access-control-request-headers\r\n";
  struct Case {
    std::string request;
    std::string answer;
    bool bodyless = false;
  };
  const Case cases[] = {
      {"GET /livez HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\n" + vary + "Content-Length: 3\r\n\r\nok\n"},
      {"HEAD /livez HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\n" + vary + "Content-Length: 3\r\n\r\n", true},
      {"GET /api/manifest/history HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n" + vary +
           "Content-Length: 21\r\n\r\n{\"data\":[],\"total\":0}"},
      {"GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n" + vary + "Content-Length: 0\r\n\r\n"},
      {"OPTIONS /api/manifest HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: brindle://localhost\r\n"
       "Access-Control-Request-Method: POST\r\n\r\n",
       "HTTP/1.1 200 OK\r\naccess-control-allow-origin: brindle://localhost\r\n" + vary +
           "access-control-allow-methods: GET,POST,DELETE\r\naccess-control-allow-headers: content-type,authorization\r\n"
           "access-control-max-age: 3600\r\nContent-Length: 0\r\n\r\n"},
      {"GET /livez HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: brindle://localhost\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\naccess-control-allow-origin: brindle://localhost\r\n" +
           vary + "Connection: close\r\nContent-Length: 3\r\n\r\nok\n"},
  };
  testing::RawConnection conn(api.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_TRUE(conn.send(c.request));
    auto answer = conn.read_response(10s, c.bodyless);
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("\r\nDate: "), std::string::npos);
    EXPECT_EQ(without_date(*answer), c.answer);
  }
  EXPECT_TRUE(conn.closed_by_peer(10s));
}

TEST(ApiServeCli, ForeignPagesAndHostsAreRefusedBeforeAnythingApplies) {
  ApiServe api;
  ASSERT_TRUE(api.listening()) << api.stderr_text();
  const auto preflight = api.ask("OPTIONS", "/api/manifest", "", {"Origin: brindle://localhost"});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.header("access-control-allow-origin"), "brindle://localhost");
  EXPECT_EQ(preflight.header("access-control-allow-methods"), "GET,POST,DELETE");
  EXPECT_EQ(preflight.header("access-control-allow-headers"), "content-type,authorization");
  EXPECT_EQ(preflight.header("access-control-max-age"), "3600");
  for (const std::string origin : {"https://evil.example", "null"}) {
    SCOPED_TRACE(origin);
    const auto refused = api.post_json("/api/manifest", std::string(kEmptyManifest), {"Origin: " + origin});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, R"({"error":"Origin not allowed"})");
  }
  const auto rebound = api.ask("GET", "/livez", "", {"Host: evil.example"});
  EXPECT_EQ(rebound.status, 421);
  EXPECT_EQ(rebound.body, R"({"error":"Misdirected request"})");
  EXPECT_EQ(api.ask("GET", "/api/manifest").status, 404);  // nothing applied

  // Without Origin (a script): served.
  EXPECT_EQ(api.post_json("/api/manifest", std::string(kEmptyManifest)).status, 201);
  EXPECT_EQ(api.stop(), 0);
}

TEST(ApiServeCli, PostedManifestCannotPointTheRefreshAnywhere) {
  ApiServe api;
  ASSERT_TRUE(api.listening()) << api.stderr_text();
  const auto secret = api.dir() / "elsewhere.yaml";
  testing::write_file(secret, "version: \"9\"\nservices: {}\n");
  const auto posted =
      api.post_json("/api/manifest", R"({"version":"1.0","services":{},"source":")" + secret.string() + R"("})");
  EXPECT_EQ(posted.status, 201);
  EXPECT_EQ(posted.body, kEmptyManifest);
  const auto stored = api.ask("GET", "/api/manifest");
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body.find("source"), std::string::npos) << stored.body;
  const auto refreshed = api.ask("POST", "/api/manifest/refresh");
  EXPECT_EQ(refreshed.status, 500);
  EXPECT_NE(refreshed.body.find("no source URL available"), std::string::npos) << refreshed.body;
  EXPECT_EQ(api.stop(), 0);
}

TEST(ApiServeCli, MethodsBodiesAndQueriesAreRefusedWithTheirTexts) {
  ApiServe api;
  ASSERT_TRUE(api.listening()) << api.stderr_text();
  const auto put = api.ask("PUT", "/api/manifest");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.header("allow"), "GET,HEAD,POST");
  EXPECT_EQ(api.ask("DELETE", "/livez").header("allow"), "GET,HEAD");
  const auto head = api.ask("HEAD", "/livez");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());

  struct Case {
    std::string target;
    std::vector<std::string> headers;
    std::string body;
    long status;
    std::string answer;
  };
  const std::string huge = R"({"version":"big","services":{},"x":")" + std::string(10 * 1024 * 1024, 'a') + "\"}";
  const Case cases[] = {
      {"/api/manifest", {"Content-Type: text/plain"}, std::string(kEmptyManifest), 415,
       R"({"error":"Content-Type header is required for JSON requests"})"},
      {"/api/manifest", {"Content-Type: application/json"}, R"({"version":)", 400,
       R"({"error":"Malformed JSON syntax","details":"EOF while parsing a value at line 1 column 12"})"},
      {"/api/manifest/url", {"Content-Type: application/json"}, "", 400,
       R"({"error":"Malformed JSON syntax","details":"EOF while parsing a value at line 1 column 1"})"},
      {"/api/manifest/url", {"Content-Type: application/json"}, "{}", 400,
       R"({"error":"Failed to set manifest: Invalid manifest format"})"},
      {"/api/manifest", {"Content-Type: application/json"}, huge.substr(0, 10485761), 400,
       R"({"error":"Invalid JSON request"})"},
      {"/api/services/overrides", {"Content-Type: text/plain"}, "{}", 415,
       "Expected request with `Content-Type: application/json`"},
  };
  ASSERT_EQ(cases[4].body.size(), 10485761u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body.substr(0, 40));
    const auto r = api.ask("POST", c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  EXPECT_EQ(api.ask("GET", "/api/manifest/history").body, R"({"data":[],"total":0})");  // nothing applied

  const auto negative = api.ask("GET", "/api/services?limit=-1");
  EXPECT_EQ(negative.status, 400);
  EXPECT_EQ(negative.body, "Failed to deserialize query string: invalid digit found in string");
  EXPECT_EQ(api.ask("GET", "/api/services?limit=1&limit=2").body,
            "Failed to deserialize query string: duplicate field `limit`");
  EXPECT_EQ(api.ask("GET", "/api/services/").status, 404);
  const auto bad_name = api.ask("GET", "/api/services/%FF");
  EXPECT_EQ(bad_name.status, 400);
  EXPECT_EQ(bad_name.body, "Invalid URL: Invalid UTF-8 in `name`");
  for (const std::string target : {"/api/services/nope", "/api/services/..", "/api/services/a%2Fb"}) {
    SCOPED_TRACE(target);
    const auto missing = api.ask("GET", target);
    EXPECT_EQ(missing.status, 404);
  }
  EXPECT_EQ(api.ask("GET", "/api/services/nope").body, R"({"error":"Service 'nope' not found"})");
  EXPECT_EQ(api.ask("POST", "/api/services/..%2F..%2Fetc/stop").body, R"({"error":"Service '../../etc' not found"})");
  EXPECT_EQ(api.stop(), 0);
}

TEST(ApiServeCli, ManifestHistoryFileUrlAndRefresh) {
  ApiServe api;
  ASSERT_TRUE(api.listening()) << api.stderr_text();
  EXPECT_EQ(api.ask("GET", "/api/manifest").body, R"({"error":"No manifest available"})");
  const auto fresh_refresh = api.ask("POST", "/api/manifest/refresh");
  EXPECT_EQ(fresh_refresh.status, 500);
  EXPECT_EQ(fresh_refresh.body,
            R"({"error":"Failed to refresh manifest: Configuration error: No manifest currently loaded"})");

  EXPECT_EQ(api.post_json("/api/manifest", R"({"version":"1.0","services":{}})").status, 201);
  EXPECT_EQ(api.post_json("/api/manifest", R"({"version":"1.0","services":{}})").status, 200);
  EXPECT_EQ(api.post_json("/api/manifest", R"({"version":"1.1","services":{}})").status, 201);
  const auto history = api.ask("GET", "/api/manifest/history");
  EXPECT_EQ(history.status, 200);
  EXPECT_LT(history.body.find(R"("version":"1.1")"), history.body.find(R"("version":"1.0")")) << history.body;
  EXPECT_NE(history.body.find(R"("total":2)"), std::string::npos) << history.body;
  EXPECT_EQ(api.ask("POST", "/api/manifest/refresh").body,
            R"({"error":"Failed to refresh manifest: Configuration error: Cannot refresh manifest: no source URL available"})");

  struct Case {
    std::string path;
    std::string error;
  };
  const Case refused[] = {
      {"m.yaml", "Only absolute paths are allowed"},
      {"../m.yaml", "Path traversal is not allowed"},
      {"/tmp/a..b/m.yaml", "Path traversal is not allowed"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    const auto r = api.post_json("/api/manifest/file", R"({"path":")" + c.path + R"("})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":")" + c.error + R"("})");
  }
  const auto file = api.dir() / "m.yaml";
  testing::write_file(file, "version: \"2.0\"\nservices: {}\n");
  const auto from_file = api.post_json("/api/manifest/file", R"({"path":")" + file.string() + R"("})");
  EXPECT_EQ(from_file.status, 200);
  EXPECT_NE(from_file.body.find(R"("source":")" + file.string()), std::string::npos) << from_file.body;
  const auto refreshed = api.ask("POST", "/api/manifest/refresh");
  EXPECT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_NE(refreshed.body.find(R"("version":"2.0")"), std::string::npos);

  testing::HttpTestServer remote;
  remote.set("/m.json", testing::HttpReply::text(200, R"({"version":"3.0","services":{}})"));
  for (const std::string url : {"HTTP://x/m.json", "ftp://x/m.json"}) {
    EXPECT_EQ(api.post_json("/api/manifest/url", R"({"url":")" + url + R"("})").body,
              R"({"error":"Only HTTP/HTTPS URLs are allowed"})");
  }
  const auto from_url = api.post_json("/api/manifest/url", R"({"url":")" + remote.url("/m.json") + R"("})");
  EXPECT_EQ(from_url.status, 200) << from_url.body;
  EXPECT_NE(from_url.body.find(R"("version":"3.0")"), std::string::npos);
  const auto missing = api.post_json("/api/manifest/url", R"({"url":")" + remote.url("/gone.json") + R"("})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.body.find("Failed to set manifest from URL: Network error: HTTP 404 Not Found from '"),
            std::string::npos)
      << missing.body;
  EXPECT_EQ(api.stop(), 0);
}

// Two services of one name flapped between started and stopped, and a name
// that is no path component failed every cycle: both are refused, and
// nothing changes.
TEST(ApiServeCli, ServiceNamesTakenTwiceOrUnusableAreRefused) {
  ApiServe api;
  ASSERT_TRUE(api.listening()) << api.stderr_text();
  const std::string service = R"("label":"A","source":"s","type":"binary","binary":"b")";
  struct Case {
    std::string services;
    std::string answer;
  };
  const Case cases[] = {
      {R"("api":{"name":"frontend",)" + service + R"(},"frontend":{)" + service + "}",
       R"({"error":"Failed to set manifest: Manifest error: Duplicate service name 'frontend'"})"},
      {R"("up":{"name":"..",)" + service + "}",
       R"({"error":"Failed to set manifest: Manifest error: Invalid service name \"..\": must be a single path component"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.services);
    const auto refused = api.post_json("/api/manifest", R"({"version":"1.0","services":{)" + c.services + "}}");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, c.answer);
  }
  EXPECT_EQ(api.ask("GET", "/api/manifest").status, 404);
  EXPECT_EQ(api.ask("GET", "/api/services").body, R"({"data":[],"total":0})");

  // Named apart from its key, a service is known by its name.
  const auto posted = api.post_json("/api/manifest", R"({"version":"1.0","services":{"api":{"name":"frontend",)" +
                                                         service + "}}}");
  EXPECT_EQ(posted.status, 201) << posted.body;
  EXPECT_EQ(api.ask("GET", "/api/services/frontend").status, 200);
  EXPECT_EQ(api.ask("GET", "/api/services/api").status, 404);
  EXPECT_EQ(api.stop(), 0);
}

TEST(ApiServeCli, OverridesAreStoredWholeAndAnsweredWithDefaults) {
  ApiServe api;
  ASSERT_TRUE(api.listening()) << api.stderr_text();
  EXPECT_EQ(api.ask("GET", "/api/services/overrides").body, R"({"error":"No service overrides found"})");
  EXPECT_EQ(api.post_json("/api/services/overrides", "{}").status, 204);
  EXPECT_EQ(api.ask("GET", "/api/services/overrides").body, "{}");
  EXPECT_EQ(api.post_json("/api/services/overrides", R"({"overrides":{"env":{"A":"1"}}})").status, 204);
  EXPECT_EQ(api.ask("GET", "/api/services/overrides").body,
            R"({"overrides":{"env":{"A":"1"},"env_merge_strategy":"merge","args":[],"args_merge_strategy":"merge"}})");
  EXPECT_EQ(api.ask("DELETE", "/api/services/overrides").status, 204);
  EXPECT_EQ(api.ask("GET", "/api/services/overrides").status, 404);
  EXPECT_EQ(api.ask("DELETE", "/api/services/overrides").status, 204);
  EXPECT_EQ(api.post_json("/api/services/overrides", "{").status, 400);
  EXPECT_EQ(api.post_json("/api/services/overrides", R"({"x":{"args":"no"}})").status, 422);
  EXPECT_EQ(api.stop(), 0);
}

TEST(ApiServeCli, EngineStatusControlResetsAndProbes) {
  ApiServe api;
  ASSERT_TRUE(api.listening()) << api.stderr_text();
  const auto status = api.ask("GET", "/api/orchestrator/status");
  EXPECT_EQ(status.status, 200);
  std::size_t at = 0;
  for (const std::string key : {"status", "version", "started_at", "host", "reconciler", "manifest_refresh_enabled",
                                "last_manifest_refresh_at", "next_manifest_refresh_at"}) {
    const auto found = status.body.find("\"" + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key << " in " << status.body;
    at = found;
  }
  EXPECT_TRUE(status.body.starts_with(R"({"status":"running","version":"0.1.0",)")) << status.body;
  EXPECT_EQ(api.ask("GET", "/livez").body, "ok\n");
  EXPECT_EQ(api.ask("GET", "/readyz").body, "ok\n");

  const auto busy = api.ask("POST", "/api/orchestrator/reset_cache");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body,
            R"({"error":"Failed to reset cache: State error: Cannot reset cache while orchestrator is running"})");
  EXPECT_EQ(api.ask("POST", "/api/orchestrator/stop").status, 204);
  EXPECT_EQ(api.ask("POST", "/api/orchestrator/stop").status, 204);
  const auto livez = api.ask("GET", "/livez");
  EXPECT_EQ(livez.status, 503);
  EXPECT_EQ(livez.body, "not alive\n");
  EXPECT_EQ(livez.header("content-type"), "text/plain; charset=utf-8");
  const auto readyz = api.ask("GET", "/readyz");
  EXPECT_EQ(readyz.status, 503);
  EXPECT_EQ(readyz.body, "orchestrator not running\n");
  EXPECT_TRUE(api.ask("GET", "/api/orchestrator/status").body.starts_with(R"({"status":"stopped")"));
  // Nothing would supervise what a stopped engine started.
  EXPECT_EQ(api.post_json("/api/manifest", R"({"version":"0.9","services":{"x":{"label":"X",)"
                                           R"("source":"http://127.0.0.1:1/x.tar.gz","type":"binary","binary":"bin/x"}}})")
                .status,
            201);
  for (const std::string route : {"start", "stop", "restart"}) {
    const auto refused = api.ask("POST", "/api/services/x/" + route);
    EXPECT_EQ(refused.status, 409) << route;
    EXPECT_NE(refused.body.find(": State error: Engine is stopped; start it first"), std::string::npos) << refused.body;
  }
  EXPECT_EQ(api.ask("POST", "/api/services/x/start").body,
            R"({"error":"Service 'x' cannot be started: State error: Engine is stopped; start it first"})");
  EXPECT_NE(api.ask("GET", "/api/services/x").body.find(R"("state":"Stopped")"), std::string::npos);
  EXPECT_EQ(api.post_json("/api/manifest", std::string(kEmptyManifest)).status, 201);
  EXPECT_EQ(api.ask("POST", "/api/orchestrator/reset_database").status, 204);
  EXPECT_EQ(api.ask("GET", "/api/manifest/history").body, R"({"data":[],"total":0})");
  EXPECT_EQ(api.ask("POST", "/api/orchestrator/reset_cache").status, 204);
  EXPECT_EQ(api.ask("POST", "/api/orchestrator/restart").status, 204);
  EXPECT_EQ(api.ask("GET", "/livez").status, 200);
  EXPECT_EQ(api.stop(), 0);
}

TEST(ApiServeCli, ApiKeyIsRequiredEverywhere) {
  ApiServe api({"--api-key", "k"});
  ASSERT_TRUE(api.listening()) << api.stderr_text();
  for (const std::string target : {"/livez", "/api/services", "/nothing"}) {
    SCOPED_TRACE(target);
    const auto refused = api.ask("GET", target);
    EXPECT_EQ(refused.status, 401);
    EXPECT_TRUE(refused.body.empty());
  }
  EXPECT_EQ(api.ask("GET", "/livez", "", {"x-api-key: k"}).status, 200);
  EXPECT_EQ(api.stop(), 0);
}

TEST(ApiServeCli, PortInUseFailsWithoutStarting) {
  testing::TakenPort holder;
  ApiServe api({}, std::to_string(holder.port));
  EXPECT_FALSE(api.listening());
  EXPECT_EQ(api.stop(0), 1);  // already ended
  EXPECT_NE(api.stderr_text().find("Address already in use"), std::string::npos) << api.stderr_text();
  EXPECT_EQ(api.stderr_text().find("Starting Brindle API server"), std::string::npos);
  EXPECT_EQ(api.stderr_text().find("reconciliation loop"), std::string::npos);
}


// Stays running; five lines on stdout, one on stderr.
constexpr std::string_view kServerScript =
    "#!/bin/sh\nfor i in 1 2 3 4 5; do echo out$i; done\necho err1 >&2\nexec sleep 1000\n";

std::string binary_service_json(const std::string& name, const std::string& source) {
  return R"({"name":")" + name + R"(","label":")" + name + R"(","source":")" + source +
         R"(","type":"binary","binary":"bin/server","health_check":{"method":"exec","command":["true"]}})";
}

using testing::eventually;

// The pid of a running service as its lookup shows it, or 0.
int pid_of(const ApiServe& api, const std::string& name) {
  const auto body = api.ask("GET", "/api/services/" + name).body;
  const auto at = body.find(R"("pid":)");
  if (at == std::string::npos || body.compare(at + 6, 4, "null") == 0) return 0;
  return std::stoi(body.substr(at + 6));
}

TEST(ApiServeCli, ServicesListControlHealthLogsAndNoOrphanAtTheEnd) {
  BRINDLE_RUN_IN_NAMESPACES();
  testing::HttpTestServer archives;
  const auto archive = testing::build_archive(testing::Container::TarGz,
                                              {testing::file("bin/server", std::string(kServerScript), 0755)});
  archives.set("/a.tar.gz", testing::HttpReply::text(200, archive));
  archives.set("/b.tar.gz", testing::HttpReply::text(200, archive));
  // One cycle at the start, before any manifest: the routes alone start the
  // services. Posted only once that cycle has passed: on a loaded machine a
  // later first cycle would find the manifest and start the downloads itself.
  ApiServe api({"--reconcile-interval", "1h"});
  ASSERT_TRUE(api.listening()) << api.stderr_text();
  ASSERT_TRUE(eventually([&] { return api.stderr_text().find("No manifest set, skipping reconciliation") != std::string::npos; }))
      << api.stderr_text();
  const std::string manifest = R"({"version":"1","services":{"a":)" + binary_service_json("a", archives.url("/a.tar.gz")) +
                               R"(,"b":)" + binary_service_json("b", archives.url("/b.tar.gz")) + "}}";
  const auto posted = api.post_json("/api/manifest", manifest);
  ASSERT_EQ(posted.status, 201) << posted.body;

  const auto all = api.ask("GET", "/api/services");
  EXPECT_EQ(all.status, 200);
  EXPECT_NE(all.body.find(R"("total":2)"), std::string::npos) << all.body;
  struct Page {
    std::string query;
    std::size_t entries;
  };
  for (const Page& p : {Page{"offset=1", 1}, Page{"offset=2", 0}, Page{"limit=0", 0}, Page{"limit=1", 1}}) {
    SCOPED_TRACE(p.query);
    const auto body = api.ask("GET", "/api/services?" + p.query).body;
    EXPECT_NE(body.find(R"("total":2)"), std::string::npos) << body;
    std::size_t n = 0;
    for (auto at = body.find(R"("status":{)"); at != std::string::npos; at = body.find(R"("status":{)", at + 1)) ++n;
    EXPECT_EQ(n, p.entries) << body;
  }
  for (const std::string route : {"start", "stop", "restart", "healthcheck"}) {
    const auto r = api.ask("POST", "/api/services/nope/" + route);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"Service 'nope' not found"})");
  }

  // The first start waits for its archive and starts: its answer says what
  // happened, not that a download began.
  const auto first = api.ask("POST", "/api/services/a/start");
  EXPECT_EQ(first.status, 204) << first.body;
  for (const std::string name : {"b"}) {
    EXPECT_TRUE(eventually([&] { return api.ask("POST", "/api/services/" + name + "/start").status == 204; }))
        << name << ": " << api.ask("POST", "/api/services/" + name + "/start").body;
  }
  const auto again = api.ask("POST", "/api/services/a/start");
  EXPECT_EQ(again.status, 409);
  EXPECT_TRUE(again.body.starts_with(R"({"error":"Service 'a' cannot be started: )")) << again.body;
  EXPECT_NE(api.ask("GET", "/api/services/a").body.find(R"("state":"Running")"), std::string::npos);

  ASSERT_TRUE(eventually([&] { return api.ask("GET", "/api/services/a/logs?lines=2").body.find("err1") != std::string::npos; }));
  const auto logs = api.ask("GET", "/api/services/a/logs?lines=2");
  EXPECT_EQ(logs.status, 200);
  const auto out4 = logs.body.find(R"("level":"info","message":"out4","source":"stdout")");
  const auto out5 = logs.body.find(R"("level":"info","message":"out5","source":"stdout")");
  const auto err1 = logs.body.find(R"("level":"error","message":"err1","source":"stderr")");
  EXPECT_TRUE(out4 < out5 && out5 < err1 && err1 != std::string::npos) << logs.body;
  EXPECT_NE(logs.body.find(R"("total":3)"), std::string::npos) << logs.body;
  EXPECT_EQ(api.ask("GET", "/api/services/nope/logs").status, 404);

  const auto health = api.ask("POST", "/api/services/a/healthcheck");
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_TRUE(health.body.starts_with(R"({"status":"healthy")")) << health.body;

  const int a_pid = pid_of(api, "a");
  ASSERT_GT(a_pid, 0);
  EXPECT_EQ(api.ask("POST", "/api/services/a/stop").status, 204);
  EXPECT_NE(api.ask("GET", "/api/services/a").body.find(R"("state":"Stopped")"), std::string::npos);
  EXPECT_NE(::kill(a_pid, 0), 0);
  const auto restarted = api.ask("POST", "/api/services/a/restart");
  EXPECT_EQ(restarted.status, 200);
  EXPECT_EQ(restarted.body, R"({"outcome":"restarted","message":"Service 'a' restarted"})");

  const int pids[] = {pid_of(api, "a"), pid_of(api, "b")};
  ASSERT_GT(pids[0], 0);
  ASSERT_GT(pids[1], 0);
  EXPECT_EQ(api.stop(SIGTERM), 0) << api.stderr_text();
  for (const int pid : pids) EXPECT_NE(::kill(pid, 0), 0) << "service process " << pid << " left running";
}

// The state of each listed service, by name.
std::map<std::string, std::string> listed_states(const ApiServe& api) {
  std::map<std::string, std::string> out;
  const auto listed = nlohmann::json::parse(api.ask("GET", "/api/services").body, nullptr, false);
  if (!listed.is_object() || !listed.contains("data")) return out;
  for (const auto& entry : listed["data"]) out[entry.value("name", "")] = entry["status"].value("state", "");
  return out;
}

// After a posted manifest without a running service had been answered, the
// list still showed that service Running, as one of the manifest's, until
// the next cycle had stopped it.
TEST(ApiServeCli, ServiceRemovedByAPostIsNoRunningEntryOfTheNextList) {
  BRINDLE_RUN_IN_NAMESPACES();
  testing::HttpTestServer archives;
  const auto archive = testing::build_archive(testing::Container::TarGz,
                                              {testing::file("bin/server", std::string(kServerScript), 0755)});
  archives.set("/kept.tar.gz", testing::HttpReply::text(200, archive));
  archives.set("/removed.tar.gz", testing::HttpReply::text(200, archive));
  ApiServe api({"--reconcile-interval", "1s"});
  ASSERT_TRUE(api.listening()) << api.stderr_text();
  const std::string kept = R"("kept":)" + binary_service_json("kept", archives.url("/kept.tar.gz"));
  const std::string removed = R"("removed":)" + binary_service_json("removed", archives.url("/removed.tar.gz"));
  ASSERT_EQ(api.post_json("/api/manifest", R"({"version":"1","services":{)" + kept + "," + removed + "}}").status, 201);
  std::map<std::string, std::string> states;
  ASSERT_TRUE(eventually([&] {
    states = listed_states(api);
    return states["kept"] == "Running" && states["removed"] == "Running";
  })) << api.stderr_text();
  const int removed_pid = pid_of(api, "removed");
  ASSERT_GT(removed_pid, 0);

  ASSERT_EQ(api.post_json("/api/manifest", R"({"version":"2","services":{)" + kept + "}}").status, 201);
  // The cycle that stops it may have run before this read, or not yet.
  states = listed_states(api);
  EXPECT_EQ(states["kept"], "Running");
  EXPECT_TRUE(!states.contains("removed") || states["removed"] == "Stopping") << states["removed"];

  EXPECT_TRUE(eventually([&] { return listed_states(api).size() == 1 && ::kill(removed_pid, 0) != 0; }))
      << "awaited the removed service's stop";
  EXPECT_EQ(api.stop(SIGTERM), 0) << api.stderr_text();
}

// One request to the API from a child running as `user`.
HttpAnswer ask_as(uid_t user, const std::string& url, const HttpAsk& ask) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) {
      ::_exit(1);
    }
    const auto answer = testing::http_request(url, ask);
    const std::string text = std::to_string(answer.status) + "\n" + answer.body;
    const bool written = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  HttpAnswer answer;
  const auto newline = text.find('\n');
  if (newline == std::string::npos) return answer;
  answer.status = std::stol(text.substr(0, newline));
  answer.body = text.substr(newline + 1);
  return answer;
}

// As user nobody, a posted manifest made the daemon run a program as its
// own user, and a posted file path answered with the file's content.
TEST(ApiServeCli, OtherUsersAreForbiddenAndNothingRuns) {
  BRINDLE_RUN_IN_NAMESPACES();
  constexpr uid_t kNobody = 65534;
  testing::HttpTestServer archives;
  archives.set("/a.tar.gz", testing::HttpReply::text(200, testing::build_archive(testing::Container::TarGz,
                                                                               {testing::file("bin/server", std::string(kServerScript), 0755)})));
  ApiServe api({"--reconcile-interval", "1s"});
  ASSERT_TRUE(api.listening()) << api.stderr_text();
  const std::string manifest = R"({"version":"1","services":{"a":)" + binary_service_json("a", archives.url("/a.tar.gz")) + "}}";
  const HttpAsk post{"POST", {"Content-Type: application/json"}, manifest};
  const HttpAsk post_file{"POST", {"Content-Type: application/json"}, R"({"path":"/etc/passwd"})"};
  const auto url = [&](std::string_view target) { return testing::loopback_url(api.port(), target); };

  struct Case {
    std::string what;
    std::string target;
    HttpAsk ask;
  };
  const Case cases[] = {
      {"a manifest", "/api/manifest", post},
      {"a manifest file", "/api/manifest/file", post_file},
      {"a probe", "/livez", HttpAsk{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto refused = ask_as(kNobody, url(c.target), c.ask);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, R"({"error":"Forbidden"})");
  }
  EXPECT_EQ(api.ask("GET", "/api/manifest").status, 404);  // nothing applied
  EXPECT_NE(api.ask("GET", "/api/services").body.find(R"("total":0)"), std::string::npos);

  // The same request as the engine's own user.
  const auto posted = ask_as(::geteuid(), url("/api/manifest"), post);
  EXPECT_EQ(posted.status, 201) << posted.body;
  EXPECT_TRUE(eventually([&] { return pid_of(api, "a") > 0; })) << api.stderr_text();
  EXPECT_EQ(api.stop(SIGTERM), 0) << api.stderr_text();
}

}  // namespace
}  // namespace brindle
