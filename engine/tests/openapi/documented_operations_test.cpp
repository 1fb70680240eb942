// Walks the document served by a running `brindle-harness api serve` and
// calls every operation it documents: each answer's status must be one the
// document gives for that operation, or one of the few it leaves out on
// purpose (listed once below).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "api/openapi/doc_routes.hpp"
#include "openapi/document_fixture.hpp"
#include "support/http_client.hpp"
#include "support/http_test_server.hpp"
#include "support/run_harness.hpp"
#include "support/temp_dir.hpp"

namespace brindle::api::openapi {
namespace {

using testing::HttpAnswer;
using testing::HttpAsk;

// Statuses the document does not give, on purpose: the 201 of a manifest
// version new to the history, the refusals of the overrides body reader, and
// the answers of the request layers (API key, unmatched route, method,
// timeout, Origin and Host checks).
const std::map<std::string, std::set<long>> kUndocumentedByOperation = {
    {"set_manifest", {201}},
    {"set_service_overrides", {413, 415, 422}},
};
const std::set<long> kUndocumentedLayerStatuses = {401, 403, 404, 405, 408, 421};

constexpr std::string_view kService = "web";
constexpr std::string_view kVersion = "1.0.0";

// `brindle-harness api serve` on an ephemeral port, stopped by SIGTERM when
// the object goes; its output lands in files so that it never blocks.
class ServedApi {
 public:
  explicit ServedApi(const testing::TempDir& dir) : out_(dir / "serve.out"), err_(dir / "serve.err") {
    std::vector<std::string> args = {
        BRINDLE_HARNESS_PATH,    "api", "serve", "--port", "0", "--data", (dir / "data").string(), "--cache",
        (dir / "cache").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string out = out_.string(), err = err_.string();
    pid_ = fork();
    if (pid_ == 0) {
      if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) std::_Exit(126);
      execv(argv[0], argv.data());
      std::_Exit(127);
    }
    port_ = wait_for_port();
  }
  ~ServedApi() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  ServedApi(const ServedApi&) = delete;
  ServedApi& operator=(const ServedApi&) = delete;

  std::uint16_t port() const { return port_; }
  std::string log() const { return testing::read_file(err_); }

  HttpAnswer ask(std::string_view target, HttpAsk request = {}) const {
    return testing::http_request(testing::loopback_url(port_, target), request);
  }

 private:
  // The port from the line "listening 127.0.0.1:PORT".
  std::uint16_t wait_for_port() const {
    for (int i = 0; i < 300; ++i) {
      std::string out = testing::read_file(out_);
      auto at = out.find("listening ");
      auto end = out.find('\n', at);
      if (at != std::string::npos && end != std::string::npos) {
        auto colon = out.rfind(':', end);
        return static_cast<std::uint16_t>(std::stoul(out.substr(colon + 1, end - colon - 1)));
      }
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }

  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

struct Call {
  std::string operation_id;
  std::string method;  // upper case, for the request
  std::string target;
  std::optional<std::string> body;
};

// The request for one documented operation: its path with the service's
// name in place of {name}, each query parameter set, and a well-formed body
// where the operation takes one.
Call call_for(const std::string& path, const std::string& method, const utils::Value& op,
              const std::map<std::string, std::string>& bodies) {
  Call call;
  call.operation_id = member(op, "operationId")->text;
  call.method = method;
  std::transform(call.method.begin(), call.method.end(), call.method.begin(), ::toupper);
  call.target = path;
  if (auto at = call.target.find("{name}"); at != std::string::npos) call.target.replace(at, 6, kService);
  std::string query;
  if (const auto* parameters = member(op, "parameters")) {
    for (const auto& p : parameters->items) {
      if (member(p, "in")->text == "query") query += (query.empty() ? "?" : "&") + member(p, "name")->text + "=1";
    }
  }
  call.target += query;
  if (member(op, "requestBody")) {
    auto body = bodies.find(call.operation_id);
    if (body == bodies.end())
      ADD_FAILURE() << call.operation_id << " takes a body that the walk has none of";
    else
      call.body = body->second;
  }
  return call;
}

// Engine controls after the rest, the resets last: they stop and wipe what
// the other operations read.
int walk_rank(const Call& call) {
  if (call.target.rfind("/api/orchestrator/reset_", 0) == 0) return 2;
  if (call.target.rfind("/api/orchestrator/", 0) == 0) return 1;
  return 0;
}

std::string manifest_json(const std::string& archive_url) {
  return R"({"version":")" + std::string(kVersion) + R"(","services":{")" + std::string(kService) +
         R"(":{"label":"Web","source":")" + archive_url + R"(","type":"binary","binary":"bin/web"}}})";
}

TEST(DocumentedOperationsTest, EveryDocumentedOperationAnswersADocumentedStatus) {
  testing::TempDir dir;
  // Archive downloads fail fast (an empty 404): no service ever runs.
  testing::HttpTestServer remote;
  const std::string manifest = manifest_json(remote.url("/web.tar.gz"));
  remote.set("/manifest.json", testing::HttpReply::text(200, manifest));
  testing::write_file(dir / "manifest.json", manifest);

  ServedApi api(dir);
  ASSERT_NE(api.port(), 0) << "api serve did not start:\n" << api.log();

  // The served document, the same bytes every time and inside the page.
  HttpAnswer first = api.ask(kOpenApiPath), second = api.ask(kOpenApiPath), page = api.ask(kDocsPath);
  ASSERT_EQ(first.status, 200) << first.error;
  EXPECT_EQ(first.body, second.body);
  EXPECT_EQ(first.body, ApiDoc::openapi_json());
  EXPECT_NE(page.body.find("\n" + first.body + "\n"), std::string::npos) << "the page carries the served document";
  utils::Value doc = read_json(first.body);

  const std::string json = "Content-Type: application/json";
  // The version is known before the walk, so that setting it answers 200.
  HttpAnswer seeded = api.ask("/api/manifest", {"POST", {json}, manifest});
  ASSERT_TRUE(seeded.status == 200 || seeded.status == 201) << seeded.status << " " << seeded.body;

  const std::map<std::string, std::string> bodies = {
      {"set_manifest", manifest},
      {"set_manifest_from_file", R"({"path":")" + (dir / "manifest.json").string() + R"("})"},
      {"set_manifest_from_url", R"({"url":")" + remote.url("/manifest.json") + R"("})"},
      {"set_service_overrides", R"({")" + std::string(kService) + R"(":{"env":{"MODE":"test"},"args":["--x"]}})"},
  };
  std::vector<Call> calls;
  for (const auto& path : member(doc, "paths")->members) {
    for (const auto& method : path.value.members)
      calls.push_back(call_for(path.key.text, method.key.text, method.value, bodies));
  }
  ASSERT_EQ(calls.size(), 25u);
  std::stable_sort(calls.begin(), calls.end(),
                   [](const Call& a, const Call& b) { return walk_rank(a) < walk_rank(b); });

  for (const auto& call : calls) {
    HttpAsk ask{call.method, {}, call.body.value_or("")};
    if (call.body) ask.headers.push_back(json);
    HttpAnswer answer = api.ask(call.target, ask);
    ASSERT_NE(answer.status, 0) << call.operation_id << ": " << answer.error << "\n" << api.log();

    const utils::Value* op = nullptr;
    for (const auto& path : member(doc, "paths")->members) {
      for (const auto& m : path.value.members) {
        if (member(m.value, "operationId")->text == call.operation_id) op = &m.value;
      }
    }
    std::string status = std::to_string(answer.status);
    bool documented = member(*member(*op, "responses"), status) != nullptr;
    auto listed = kUndocumentedByOperation.find(call.operation_id);
    bool undocumented = kUndocumentedLayerStatuses.count(answer.status) ||
                        (listed != kUndocumentedByOperation.end() && listed->second.count(answer.status));
    EXPECT_TRUE(documented || undocumented)
        << call.operation_id << " (" << call.method << " " << call.target << ") answered " << status
        << ", which its documentation does not give: " << answer.body;
    // The router's own empty 404 or 405 would mean that the route is missing.
    if ((answer.status == 404 || answer.status == 405) && answer.body.empty()) {
      ADD_FAILURE() << call.operation_id << " (" << call.method << " " << call.target << ") has no route";
    }
  }
}

}  // namespace
}  // namespace brindle::api::openapi
