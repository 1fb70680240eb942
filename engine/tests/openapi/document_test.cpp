// The served document: its golden copy, and the structure that clients and
// the reference page rely on.
#include "api/openapi/writer.hpp"
#include "openapi/document_fixture.hpp"
#include "support/run_harness.hpp"
#include "support/temp_dir.hpp"

namespace brindle::api::openapi {
namespace {

const std::string kGoldenPath = std::string(BRINDLE_SOURCE_DIR) + "/engine/tests/openapi/openapi.golden.json";

// The golden copy is kept indented for review; without the white space
// outside strings it must be the served text.
std::string without_layout(std::string_view json) {
  // Copies the text while tracking whether it is inside a string, so { "a b": 1 } becomes {"a
  // b":1}. Only spaces and line feeds are dropped; a tab or carriage return used as layout would
  // stay and make the comparison fail.
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (in_string) {
      out.push_back(c);
      // An escape is copied together with the character after it, so the quote in "a\"b" does not
      // end the string and the white space behind it is kept.
      if (c == '\\')
        out.push_back(json[++i]);
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
      out.push_back(c);
    } else if (c != ' ' && c != '\n') {
      out.push_back(c);
    }
  }
  return out;
}

// First line where two texts part, for a readable failure.
std::string first_difference(const std::string& a, const std::string& b) {
  auto la = testing::lines_of(a), lb = testing::lines_of(b);
  for (std::size_t i = 0; i < std::max(la.size(), lb.size()); ++i) {
    std::string x = i < la.size() ? la[i] : "<end>", y = i < lb.size() ? lb[i] : "<end>";
    if (x != y) return "line " + std::to_string(i + 1) + ":\n  built:  " + x + "\n  golden: " + y;
  }
  return "no difference";
}

// Checks both styles against one file: the pretty text must equal it as it stands, and the compact
// served text must equal it without its layout.
TEST(OpenApiGoldenTest, DocumentEqualsItsGoldenCopy) {
  std::string golden = testing::read_file(kGoldenPath);
  // Stops here if the file cannot be read, as a comparison with an empty text would only hide the
  // cause.
  ASSERT_FALSE(golden.empty()) << "cannot read " << kGoldenPath;
  // Drops the one newline that may end the file, since the writer's text is compared without it.
  if (!golden.empty() && golden.back() == '\n') golden.pop_back();
  std::string pretty = write_document(ApiDoc::openapi(), utils::JsonWriter::Style::Pretty);
  EXPECT_EQ(pretty, golden) << first_difference(pretty, golden)
                            << "\n(after a deliberate change: brindle-harness openapi document --pretty)";
  EXPECT_EQ(ApiDoc::openapi_json(), without_layout(golden));
}

// The fixture built `text` earlier, so this second build shows that the output does not depend on
// what an earlier build left behind.
TEST_F(ServedDocument, BuiltAgainIsByteIdentical) { EXPECT_EQ(ApiDoc::openapi_json(), text); }

// Whole lists are compared, so an added, missing or moved key fails. The parentheses around the
// longer lists keep their commas from being read as macro argument separators.
TEST_F(ServedDocument, RootKeysInOrder) {
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"openapi", "info", "servers", "paths", "components", "tags"}));
  EXPECT_EQ(keys_of(at({"components"})), std::vector<std::string>{"schemas"});
  EXPECT_EQ(keys_of(at({"info"})), (std::vector<std::string>{"title", "description", "license", "version"}));
  EXPECT_EQ(keys_of(at({"info", "license"})), std::vector<std::string>{"name"});
}

TEST_F(ServedDocument, ServersAreWhereTheApiListens) {
  const auto& servers = at({"servers"}).items;
  // Must stop the test on failure, because the next lines index both entries.
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(member(servers[0], "url")->text, "http://127.0.0.1:7333");
  EXPECT_EQ(member(servers[1], "url")->text, "http://localhost:7333");
  for (const auto& s : servers) EXPECT_EQ(keys_of(s), (std::vector<std::string>{"url", "description"}));
}

// Flattens the paths and their methods into one list in document order, then compares it with the
// table row by row. A new operation needs a row at its sorted place, not just at the end.
TEST_F(ServedDocument, OperationsUnderTheirPathsWithOneTagEach) {
  struct Case {
    std::string path, method, operation_id, tag;
  };
  // In the document's order: paths by byte order, methods get, post, delete.
  const Case cases[] = {
      {"/api/manifest", "get", "get_manifest", "Manifest"},
      {"/api/manifest", "post", "set_manifest", "Manifest"},
      {"/api/manifest/file", "post", "set_manifest_from_file", "Manifest"},
      {"/api/manifest/history", "get", "list_manifests", "Manifest"},
      {"/api/manifest/refresh", "post", "refresh_manifest", "Manifest"},
      {"/api/manifest/url", "post", "set_manifest_from_url", "Manifest"},
      {"/api/orchestrator/reset_cache", "post", "reset_cache", "Orchestrator"},
      {"/api/orchestrator/reset_data", "post", "reset_data", "Orchestrator"},
      {"/api/orchestrator/reset_database", "post", "reset_database", "Orchestrator"},
      {"/api/orchestrator/restart", "post", "restart_orchestrator", "Orchestrator"},
      {"/api/orchestrator/start", "post", "start_orchestrator", "Orchestrator"},
      {"/api/orchestrator/status", "get", "get_orchestrator_status", "Orchestrator"},
      {"/api/orchestrator/stop", "post", "stop_orchestrator", "Orchestrator"},
      {"/api/services", "get", "list_services", "Service Control"},
      {"/api/services/overrides", "get", "get_service_overrides", "Service Overrides"},
      {"/api/services/overrides", "post", "set_service_overrides", "Service Overrides"},
      {"/api/services/overrides", "delete", "clear_service_overrides", "Service Overrides"},
      {"/api/services/{name}", "get", "get_service", "Service Control"},
      {"/api/services/{name}/healthcheck", "post", "check_service_health", "Service Control"},
      {"/api/services/{name}/logs", "get", "list_service_logs", "Service Control"},
      {"/api/services/{name}/restart", "post", "restart_service", "Service Control"},
      {"/api/services/{name}/start", "post", "start_service", "Service Control"},
      {"/api/services/{name}/stop", "post", "stop_service", "Service Control"},
      {"/livez", "get", "livez", "health"},
      {"/readyz", "get", "readyz", "health"},
  };
  std::vector<Case> found;
  for (const auto& path : at({"paths"}).members) {
    for (const auto& method : path.value.members) {
      const auto* tags = member(method.value, "tags");
      // These two checks end the test before a missing or empty tag list is read below.
      ASSERT_TRUE(tags);
      ASSERT_EQ(tags->items.size(), 1u) << path.key.text << " " << method.key.text;
      found.push_back({path.key.text, method.key.text, member(method.value, "operationId")->text, tags->items[0].text});
    }
  }
  // There are fewer paths than the 25 operations because /api/manifest has two methods and
  // /api/services/overrides has three. The count also catches a path without methods, which the
  // loop above passes over unnoticed.
  EXPECT_EQ(at({"paths"}).members.size(), 22u);
  // Equal sizes are required before the loop, which uses one index for both lists.
  ASSERT_EQ(found.size(), std::size(cases));
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].path, cases[i].path) << i;
    EXPECT_EQ(found[i].method, cases[i].method) << cases[i].path;
    EXPECT_EQ(found[i].operation_id, cases[i].operation_id) << cases[i].path;
    EXPECT_EQ(found[i].tag, cases[i].tag) << cases[i].path;
  }
}

// A schema added to the document fails here until it is listed in its place. In byte order a name
// comes before the longer names that begin with it, as "Service" does before "ServiceConfig".
TEST_F(ServedDocument, ComponentSchemasAreExactlyTheDocumentedOnesInByteOrder) {
  EXPECT_EQ(keys_of(at({"components", "schemas"})), (std::vector<std::string>{"ErrorResponse",
                                                                              "HealthCheckConfig",
                                                                              "HealthCheckMethod",
                                                                              "HealthInfo",
                                                                              "HealthStatus",
                                                                              "HostInfo",
                                                                              "LogEntry",
                                                                              "LogSource",
                                                                              "Manifest",
                                                                              "MergeStrategy",
                                                                              "OrchestratorStatus",
                                                                              "OrchestratorStatusEnum",
                                                                              "PaginatedResponse_LogEntry",
                                                                              "PaginatedResponse_Manifest",
                                                                              "PaginatedResponse_ServiceInstance",
                                                                              "ReconcilerStatus",
                                                                              "ReconcilerStatusEnum",
                                                                              "ResourceConfig",
                                                                              "RestartAnswer",
                                                                              "RestartConfig",
                                                                              "RestartInfo",
                                                                              "RestartMode",
                                                                              "Service",
                                                                              "ServiceConfig",
                                                                              "ServiceInstance",
                                                                              "ServiceOverride",
                                                                              "ServiceOverrides",
                                                                              "ServiceState",
                                                                              "ServiceStatus",
                                                                              "ServiceVariant",
                                                                              "SetManifestFromFileRequest",
                                                                              "SetManifestFromUrlRequest",
                                                                              "SetManifestRequest"}));
}

// Gathers the targets depth first through object members and array items; a value with neither
// ends the descent. A schema used in several places is collected once for each use.
void collect_refs(const utils::Value& v, std::vector<std::string>& refs) {
  for (const auto& m : v.members) {
    if (m.key.text == "$ref") refs.push_back(m.value.text);
    collect_refs(m.value, refs);
  }
  for (const auto& item : v.items) collect_refs(item, refs);
}

TEST_F(ServedDocument, EveryReferenceResolves) {
  std::vector<std::string> refs;
  collect_refs(doc, refs);
  // Without this, a document with no references would pass the loop below with nothing checked.
  ASSERT_FALSE(refs.empty());
  const std::string prefix = "#/components/schemas/";
  for (const auto& r : refs) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It must hold before the prefix is cut off: "#/components/schemas/LogEntry" is looked up as
    // "LogEntry".
    ASSERT_EQ(r.rfind(prefix, 0), 0u) << r;
    EXPECT_TRUE(member(at({"components", "schemas"}), r.substr(prefix.size()))) << r << " does not resolve";
  }
}

// A reference object has `description` at most beside its `$ref`.
void check_reference_objects(const utils::Value& v) {
  if (const auto* r = member(v, "$ref")) {
    // The order counts too: a description placed before its $ref fails.
    auto keys = keys_of(v);
    EXPECT_TRUE(keys == std::vector<std::string>{"$ref"} || keys == (std::vector<std::string>{"$ref", "description"}))
        << r->text;
  }
  // Goes on into the children whether or not this value is a reference, so starting at the root
  // covers the whole document.
  for (const auto& m : v.members) check_reference_objects(m.value);
  for (const auto& item : v.items) check_reference_objects(item);
}

TEST_F(ServedDocument, ReferenceObjectsCarryNothingButADescription) { check_reference_objects(doc); }

TEST_F(ServedDocument, MentionsNoSecurityAndNoApiKey) {
  // The quote is left unclosed on purpose, so this finds "security" as well as longer names such
  // as "securitySchemes".
  EXPECT_EQ(text.find("\"security"), std::string::npos);
  EXPECT_EQ(text.find("X-API-Key"), std::string::npos);
  // JSON strings carry a line break as an escape, so a raw one could only come from layout.
  EXPECT_EQ(text.find('\n'), std::string::npos) << "the served text is compact";
}

}  // namespace
}  // namespace brindle::api::openapi
