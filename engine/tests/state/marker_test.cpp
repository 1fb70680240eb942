// The instance marker and its health and restart records: the file's pretty
// form, strict reading, validation and the log-message forms.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "reconciler/state/marker.hpp"
#include "state/markers.hpp"
#include "utils/formats/json_writer.hpp"

namespace brindle::reconciler {
namespace {

using test::at;

// A JSON object built from (key, JSON value) pairs, so that a case can drop,
// replace or repeat one member of an otherwise valid document.
using Members = std::vector<std::pair<std::string, std::string>>;

// Joins the pairs in list order and keeps repeated keys, so a case can produce a document with a
// duplicate field. Only the key is quoted. The value goes in as it stands and must already be JSON
// text, which is also how the result of one call nests inside another.
std::string object(const Members& members) {
  std::string out = "{";
  for (const auto& [k, v] : members) {
    // With no member written yet, out holds just the opening brace, so its size is 1 and no comma
    // is added. An empty list gives "{}".
    if (out.size() > 1) out += ",";
    out += utils::json_quote(k) + ":" + v;
  }
  return out + "}";
}

// Replaces the value of the first member with this key and leaves it in its place, or appends the
// member if the key is absent. The list is taken by value, so the shared constants below stay as
// they are for the next case.
Members set(Members m, const std::string& key, const std::string& value) {
  for (auto& [k, v] : m) {
    if (k == key) {
      v = value;
      return m;
    }
  }
  m.emplace_back(key, value);
  return m;
}

// Removes each member with this key. An absent key changes nothing, so a misspelt one would leave
// the document valid.
Members drop(Members m, const std::string& key) {
  std::erase_if(m, [&](const auto& kv) { return kv.first == key; });
  return m;
}

// Appends without looking for the key, unlike set. Adding a key that is already present is how the
// duplicate field cases are made.
Members add(Members m, const std::string& key, const std::string& value) {
  m.emplace_back(key, value);
  return m;
}

// The values are JSON text and not C++ values, so a string carries its own quotes inside the raw
// literal. Cases vary one member of this list at a time, and so the list itself has to read
// without error.
const Members kProcess = {{"pid", "1"},
                          {"port", "null"},
                          {"binary_path", R"("/b")"},
                          {"env", "{}"},
                          {"args", "[]"},
                          {"started_at", R"("2026-03-14T09:26:53Z")"},
                          {"stdout_path", R"("/o")"},
                          {"stderr_path", R"("/e")"}};
// The port must be a number here. A null port is an error in this record, while the process record
// accepts one.
const Members kStatic = {{"port", "4173"},
                         {"extracted_path", R"("/x")"},
                         {"root_path", R"("/")"},
                         {"mounted_at", R"("2026-03-14T09:26:53Z")"}};
// There is no status_reason, because a reader that finds the status unknown asks for none. Cases
// for the unhealthy status have to add it.
const Members kHealth = {
    {"status", R"("unknown")"}, {"consecutive_failures", "0"}, {"last_check", "null"}, {"next_check", "null"}};
const Members kRestart = {
    {"count", "0"}, {"last_restart", "null"}, {"next_eligible", "null"}, {"consecutive_failures", "0"}};

// Each parameter swaps one nested record and leaves the rest valid, so an expected error can come
// only from the record under test. The static_info key is present as null, which lets set replace
// it in place and lets add repeat it.
Members binary_doc(const Members& process = kProcess, const Members& health = kHealth,
                   const Members& restart = kRestart) {
  return {{"service_name", R"("web")"},
          {"service_type", R"("binary")"},
          {"service_runtime_hash", R"("h")"},
          {"process", object(process)},
          {"static_info", "null"},
          {"health", object(health)},
          {"restart", object(restart)},
          {"created_at", R"("2026-03-14T09:26:53Z")"},
          {"updated_at", R"("2026-03-14T09:26:54Z")"}};
}

// Works from the inside out on the binary document: the type changes, the process becomes null and
// static_info gets its record. All three keys exist already, so set replaces them and no duplicate
// arises.
Members static_doc(const Members& info = kStatic) {
  return set(set(set(binary_doc(), "service_type", R"("static")"), "process", "null"), "static_info", object(info));
}

// Uses EXPECT because the fatal ASSERT macros need a function returning void. After a failure the
// caller goes on with a default marker, so its own checks may fail as well; the first message,
// with the document's text, is the one to look at.
InstanceMarker read_ok(const std::string& text) {
  auto m = marker_from_json(text);
  EXPECT_TRUE(m) << m.error().to_string() << "\n" << text;
  return m ? *m : InstanceMarker{};
}

// Here the error is already a string, while the reading error needs to_string. A failed writing
// yields an empty text after reporting the failure.
std::string written(const InstanceMarker& m) {
  auto text = marker_to_json(m);
  EXPECT_TRUE(text) << text.error();
  return text ? *text : "";
}

// The error's text without its position.
std::string read_error(const std::string& text) {
  // A document that is accepted by mistake gives a text that equals no expected error, so the
  // comparison in the caller fails and shows what happened.
  auto m = marker_from_json(text);
  if (m) return "(read fine)";
  auto message = m.error().to_string();
  // If the message has no position, find returns npos and substr keeps the whole message.
  return message.substr(0, message.find(" at line "));
}

// Compares the whole text, so the order of keys, the two-space indentation, the nulls for absent
// values and the lack of a final line break are all fixed. The raw literal is interrupted only to
// insert the 64-character hash. Nothing is written for followed, since this marker has no such
// entries.
TEST(MarkerFileTest, BinaryMarkerPrettyForm) {
  EXPECT_EQ(written(test::binary_marker()), R"({
  "service_name": "notes-api",
  "service_type": "binary",
  "service_runtime_hash": ")" + std::string(64, 'a') + R"(",
  "process": {
    "pid": 48213,
    "port": 8080,
    "binary_path": "/cache/services/notes-api/0123456789abcdef/extracted/bin/notes-api",
    "env": {
      "LOG_LEVEL": "info"
    },
    "args": [
      "--port",
      "8080"
    ],
    "started_at": "2026-03-14T09:26:53.118204113Z",
    "stdout_path": "/data/services/notes-api/stdout.log",
    "stderr_path": "/data/services/notes-api/stderr.log"
  },
  "static_info": null,
  "health": {
    "status": "unknown",
    "consecutive_failures": 0,
    "last_check": null,
    "next_check": "2026-03-14T09:26:58.118377021Z"
  },
  "restart": {
    "count": 0,
    "last_restart": null,
    "next_eligible": null,
    "consecutive_failures": 0
  },
  "created_at": "2026-03-14T09:26:53.118391507Z",
  "updated_at": "2026-03-14T09:26:53.121587244Z"
})");
}

TEST(MarkerFileTest, StaticMarkerPrettyFormWithEmptyCollections) {
  auto m = test::binary_marker("web");
  // Empty collections stay on the key's line as {} and [] and are not spread over lines. The port
  // is still written, as null, when it has no value.
  m.process->env.clear();
  m.process->args.clear();
  m.process->port.reset();
  auto text = written(m);
  // The line break and four spaces in the searched text also pin the depth, so a port written at
  // another level would not match.
  EXPECT_NE(text.find("\n    \"port\": null,\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n    \"env\": {},\n    \"args\": [],\n"), std::string::npos) << text;

  EXPECT_EQ(written(test::static_marker()), R"({
  "service_name": "docs-site",
  "service_type": "static",
  "service_runtime_hash": ")" + std::string(64, 'b') + R"(",
  "process": null,
  "static_info": {
    "port": 4173,
    "extracted_path": "/cache/services/docs-site/0123456789abcdef/extracted",
    "root_path": "/",
    "mounted_at": "2026-03-14T09:27:01.502230417Z"
  },
  "health": {
    "status": "unknown",
    "consecutive_failures": 0,
    "last_check": null,
    "next_check": "2026-03-14T09:27:01.502418840Z"
  },
  "restart": {
    "count": 0,
    "last_restart": null,
    "next_eligible": null,
    "consecutive_failures": 0
  },
  "created_at": "2026-03-14T09:27:01.502431966Z",
  "updated_at": "2026-03-14T09:27:01.505904812Z"
})");
}

// An unhealthy status takes a second key for its reason, even when the reason is empty. Leaving
// out an empty one would make the file unreadable, because the reader reports a missing
// status_reason for an unhealthy status.
TEST(MarkerFileTest, UnhealthyStatusReasonFollowsStatus) {
  auto m = test::binary_marker();
  m.health.status = HealthStatus::unhealthy("");
  m.health.consecutive_failures = 2;
  // The raw literal spans three lines, so it checks that the reason stands directly between the
  // status and the count.
  EXPECT_NE(written(m).find(R"("status": "unhealthy",
    "status_reason": "",
    "consecutive_failures": 2,)"),
            std::string::npos);
  EXPECT_EQ(read_ok(written(m)).health.status, HealthStatus::unhealthy(""));
}

TEST(MarkerFileTest, RoundTripKeepsEveryField) {
  auto m = test::binary_marker();
  // The quotes inside the reason test that escaping on writing and unescaping on reading cancel
  // out. Both times are set here, since the fixture leaves last_check empty and would not exercise
  // it.
  m.health = {HealthStatus::unhealthy("connection refused \"x\""), 3, at("2026-03-14T09:27:00Z"),
              at("2026-03-14T09:27:10.5Z")};
  m.restart = {2, at("2026-03-14T09:20:00Z"), at("2026-03-14T09:30:00Z"), 1};
  EXPECT_EQ(read_ok(written(m)), m);
  EXPECT_EQ(read_ok(written(test::static_marker())), test::static_marker());
  // What a daemonizing program left, so that a later engine knows it too.
  m.process->followed = {{4711, at("2026-03-14T09:21:00.25Z")}, {4712, at("2026-03-14T09:21:01Z")}};
  const auto text = written(m);
  // Looks for the key itself, because comparing the markers alone would miss lost entries if
  // equality did not cover this field.
  EXPECT_NE(text.find("\"followed\""), std::string::npos) << text;
  EXPECT_EQ(read_ok(text), m);
}

// One invalid path makes the whole result an error, with no partial text. The byte 0xff occurs
// nowhere in UTF-8, and 0xc3 opens a two-byte sequence that is cut off by the end of the string,
// so both a wrong byte and a truncated character are covered.
TEST(MarkerFileTest, NonUtf8PathFailsTheWholeWriting) {
  auto m = test::binary_marker();
  m.process->stderr_path = std::string("/data/\xff.log");
  auto text = marker_to_json(m);
  // Has to be fatal, because the next line asks for the error, which exists only when the writing
  // failed.
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "path contains invalid UTF-8 characters");

  auto s = test::static_marker();
  s.static_info->extracted_path = std::string("/x/\xc3");
  EXPECT_FALSE(marker_to_json(s));
}

// Reading does not apply the rules of validate: a binary marker without a process reads without
// error here, although validate reports missing process information for such a marker. Writing it
// back puts both keys in as null.
TEST(MarkerReadTest, MissingProcessAndStaticKeysReadAsNull) {
  auto m = read_ok(object(drop(drop(binary_doc(), "process"), "static_info")));
  EXPECT_FALSE(m.process);
  EXPECT_FALSE(m.static_info);
  EXPECT_NE(written(m).find("  \"process\": null,\n  \"static_info\": null,\n"), std::string::npos);
}

TEST(MarkerReadTest, ProcessWithoutPortReadsAsNoPort) {
  auto m = read_ok(object(binary_doc(drop(kProcess, "port"))));
  // Stops the test before the port is reached through an empty process.
  ASSERT_TRUE(m.process);
  EXPECT_FALSE(m.process->port);
}

// The unknown values include an object holding an array, a number, a string and an array, so
// skipping has to step over a complete value of any nesting to find the next member.
TEST(MarkerReadTest, UnknownKeysAreSkippedAtEveryLevelAndNotWrittenBack) {
  auto doc = add(binary_doc(add(kProcess, "cgroup", R"({"a":[1,2]})"), add(kHealth, "probe", "7"),
                            add(kRestart, "backoff", R"("1s")")),
                 "extra", "[true]");
  auto text = written(read_ok(object(doc)));
  // A plain search for the name is enough because the binary document has none of these words
  // elsewhere. A static one would not do, as "extra" is also the start of "extracted_path".
  for (const char* key : {"cgroup", "probe", "backoff", "extra"}) EXPECT_EQ(text.find(key), std::string::npos) << key;
}

// 11:26:53 at +02:00 is 09:26:53 in UTC. The offset is not kept, so the text written back ends in
// Z.
TEST(MarkerReadTest, TimesWithOffsetsAreConvertedToUtc) {
  auto m = read_ok(object(set(binary_doc(), "created_at", R"("2026-03-14T11:26:53+02:00")")));
  EXPECT_EQ(m.created_at, at("2026-03-14T09:26:53Z"));
  EXPECT_NE(written(m).find(R"("created_at": "2026-03-14T09:26:53Z")"), std::string::npos);
}

TEST(MarkerReadTest, HealthStatusForms) {
  struct Case {
    Members health;
    HealthStatus expected;
  };
  // A null reason counts as no reason for the healthy and unknown statuses, while an empty string
  // is a real reason for the unhealthy one. Since the reason may come before the status, it can be
  // judged only once the whole record has been read. The hand-made lists also omit check times,
  // which are optional.
  const Case cases[] = {
      {kHealth, HealthStatus::unknown()},
      {set(kHealth, "status", R"("healthy")"), HealthStatus::healthy()},
      {add(set(kHealth, "status", R"("healthy")"), "status_reason", "null"), HealthStatus::healthy()},
      {add(kHealth, "status_reason", "null"), HealthStatus::unknown()},
      {add(set(kHealth, "status", R"("unhealthy")"), "status_reason", R"("timeout")"), HealthStatus::unhealthy("timeout")},
      // The reason before the status, and between the other members.
      {Members{{"status_reason", R"("a")"}, {"consecutive_failures", "1"}, {"status", R"("unhealthy")"}},
       HealthStatus::unhealthy("a")},
      {Members{{"consecutive_failures", "1"}, {"status", R"("unhealthy")"}, {"next_check", "null"},
               {"status_reason", R"("")"}},
       HealthStatus::unhealthy("")},
  };
  for (const auto& c : cases) {
    auto m = read_ok(object(binary_doc(kProcess, c.health)));
    EXPECT_EQ(m.health.status, c.expected) << object(c.health);
  }
}

// Absent check times and null ones read the same, and the written form has both keys in either
// case. A file read and written again may therefore gain keys.
TEST(MarkerReadTest, HealthWithoutTimesIsWrittenBackWithNulls) {
  auto m = read_ok(object(binary_doc(kProcess, drop(drop(kHealth, "last_check"), "next_check"))));
  EXPECT_FALSE(m.health.last_check);
  EXPECT_FALSE(m.health.next_check);
  EXPECT_NE(written(m).find(R"("last_check": null,
    "next_check": null)"),
            std::string::npos);
}

// An error starts with the path of the place it concerns. A missing or duplicate field is reported
// at the record that holds it, as in "process: missing field", and a bad value at the member
// itself, as in "process.pid: invalid value". Faults of the outermost object have no path.
TEST(MarkerReadTest, Errors) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The numeric cases sit just outside the ranges: 4294967296 is 2^32, one more than a u32 holds,
  // and 65536 is 2^16, one more than a u16 holds. 12.0 is refused for its type although its value
  // is whole. A repeated key is an error even if both values are null, so the reader has to track
  // that a key was seen and not just whether it has a value.
  const Case cases[] = {
      {object(drop(binary_doc(), "health")), "missing field `health`"},
      {object(drop(binary_doc(), "restart")), "missing field `restart`"},
      {object(drop(binary_doc(), "created_at")), "missing field `created_at`"},
      {object(drop(binary_doc(), "updated_at")), "missing field `updated_at`"},
      // Several missing: the first in the record's order is named.
      {object(drop(drop(binary_doc(), "updated_at"), "service_type")), "missing field `service_type`"},
      {object(add(binary_doc(), "process", "null")), "duplicate field `process`"},
      {object(add(binary_doc(), "static_info", "null")), "duplicate field `static_info`"},
      {object(binary_doc(add(kProcess, "port", "1"))), "process: duplicate field `port`"},
      {object(static_doc(drop(kStatic, "port"))), "static_info: missing field `port`"},
      {object(static_doc(set(kStatic, "port", "null"))), "static_info.port: invalid type: null, expected u16"},
      {object(binary_doc(drop(kProcess, "env"))), "process: missing field `env`"},
      {object(binary_doc(drop(kProcess, "args"))), "process: missing field `args`"},
      {object(binary_doc(set(kProcess, "env", R"({"A":1})"))), "process.env.A: invalid type: integer `1`, expected a string"},
      {object(binary_doc(set(kProcess, "pid", "-1"))), "process.pid: invalid value: integer `-1`, expected u32"},
      {object(binary_doc(set(kProcess, "pid", "4294967296"))),
       "process.pid: invalid value: integer `4294967296`, expected u32"},
      {object(binary_doc(set(kProcess, "pid", "12.0"))), "process.pid: invalid type: floating point `12.0`, expected u32"},
      {object(binary_doc(set(kProcess, "port", "65536"))), "process.port: invalid value: integer `65536`, expected u16"},
      {object(binary_doc(set(kProcess, "started_at", R"("yesterday")"))),
       "process.started_at: input is not a valid RFC 3339 date-time"},
      {object(set(binary_doc(), "service_type", "null")), "service_type: invalid type: null, expected a string"},
      // One JSON object, never the array form of a record.
      {"[]", "invalid type: sequence, expected struct InstanceMarker"},
      {object(set(binary_doc(), "process", R"([1,null,"/b",{},[],"2026-03-14T09:26:53Z","/o","/e"])")),
       "process: invalid type: sequence, expected struct ProcessInfo"},
      {object(set(binary_doc(), "restart", "[0,null,null,0]")), "restart: invalid type: sequence, expected struct RestartInfo"},
      {object(set(binary_doc(), "health", "[]")), "health: invalid type: sequence, expected struct HealthInfo"},
      {object(binary_doc()) + " x", "trailing characters"},
      // Health status.
      {object(binary_doc(kProcess, set(kHealth, "status", R"("Healthy")"))),
       "health.status: unknown variant `Healthy`, expected one of `unknown`, `healthy`, `unhealthy`"},
      {object(binary_doc(kProcess, set(kHealth, "status", R"("UNHEALTHY")"))),
       "health.status: unknown variant `UNHEALTHY`, expected one of `unknown`, `healthy`, `unhealthy`"},
      {object(binary_doc(kProcess, set(kHealth, "status", "1"))), "health.status: invalid type: integer `1`, expected a string"},
      {object(binary_doc(kProcess, set(kHealth, "status", "null"))), "health.status: invalid type: null, expected a string"},
      {object(binary_doc(kProcess, set(kHealth, "status", R"({"healthy":null})"))),
       "health.status: invalid type: map, expected a string"},
      {object(binary_doc(kProcess, drop(kHealth, "status"))), "health: missing field `status`"},
      {object(binary_doc(kProcess, add(kHealth, "status", R"("healthy")"))), "health: duplicate field `status`"},
      {object(binary_doc(kProcess, set(kHealth, "status", R"("unhealthy")"))), "health: missing field `status_reason`"},
      {object(binary_doc(kProcess, add(add(set(kHealth, "status", R"("unhealthy")"), "status_reason", R"("a")"),
                                       "status_reason", R"("b")"))),
       "health: duplicate field `status_reason`"},
      {object(binary_doc(kProcess, add(set(kHealth, "status", R"("unhealthy")"), "status_reason", "null"))),
       "health.status_reason: invalid type: null, expected a string"},
      {object(binary_doc(kProcess, add(set(kHealth, "status", R"("healthy")"), "status_reason", R"("x")"))),
       "health.status_reason: invalid type: string \"x\", expected null"},
      // The count is reported before any fault of the status.
      {object(binary_doc(kProcess, set(drop(kHealth, "consecutive_failures"), "status", R"("bad")"))),
       "health: missing field `consecutive_failures`"},
      {object(binary_doc(kProcess, add(kHealth, "next_check", "null"))), "health: duplicate field `next_check`"},
      // Restart record.
      {object(binary_doc(kProcess, kHealth, drop(drop(kRestart, "consecutive_failures"), "count"))),
       "restart: missing field `count`"},
      {object(binary_doc(kProcess, kHealth, set(kRestart, "count", "-1"))),
       "restart.count: invalid value: integer `-1`, expected u32"},
      {object(binary_doc(kProcess, kHealth, set(kRestart, "count", "4294967296"))),
       "restart.count: invalid value: integer `4294967296`, expected u32"},
      {object(binary_doc(kProcess, kHealth, set(kRestart, "next_eligible", "5"))),
       "restart.next_eligible: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.expected) << c.text;
}

// The three bytes are the UTF-8 byte order mark, which is not JSON whitespace. The second check
// reads the same document between spaces, tabs and line breaks, which shows that the mark alone
// causes the refusal.
TEST(MarkerReadTest, ByteOrderMarkIsRejected) {
  EXPECT_FALSE(marker_from_json("\xEF\xBB\xBF" + object(binary_doc())));
  EXPECT_TRUE(marker_from_json(" \n\t" + object(binary_doc()) + "\r\n "));
}

// The cases with two faults fix the order of the checks: the type, then the records that go with
// it, then the name and last the hash. A marker without process, name or hash is thus reported for
// its process first.
TEST(MarkerValidateTest, FirstBrokenRuleWins) {
  // Starts each case from a new valid marker, so the only faults are those that change puts in.
  auto binary = [](auto change) {
    auto m = test::binary_marker();
    change(m);
    return m;
  };
  // Leaves the process and the type alone, so the marker ends up with both records. The error is
  // the same whether the type then says binary or static.
  auto with_static = [](InstanceMarker& m) { m.static_info = test::static_marker().static_info; };
  struct Case {
    InstanceMarker marker;
    std::string expected;  // empty: valid
  };
  // The type is compared exactly: a capital letter or a leading space is enough to make it
  // invalid, and the message quotes it unchanged.
  const Case cases[] = {
      {test::binary_marker(), ""},
      {test::static_marker(), ""},
      {binary([](auto& m) { m.service_type = "Binary"; }), "Invalid service_type: 'Binary'. Must be 'binary' or 'static'"},
      // The type comes before everything, the empty name included.
      {binary([](auto& m) { m.service_type = ""; m.service_name = ""; }),
       "Invalid service_type: ''. Must be 'binary' or 'static'"},
      {binary([](auto& m) { m.service_type = " binary"; }), "Invalid service_type: ' binary'. Must be 'binary' or 'static'"},
      {binary([](auto& m) { m.process.reset(); m.service_name = ""; }), "Binary service missing process information"},
      {binary(with_static), "Service cannot have both process and static information"},
      {binary([&](auto& m) { with_static(m); m.service_type = "static"; }),
       "Service cannot have both process and static information"},
      {binary([](auto& m) { m.process.reset(); m.service_type = "static"; }), "Static service missing static information"},
      {binary([](auto& m) { m.service_name = ""; m.service_runtime_hash = ""; }), "Service name cannot be empty"},
      {binary([](auto& m) { m.service_runtime_hash = ""; }), "Service runtime hash cannot be empty"},
  };
  for (const auto& c : cases) {
    auto valid = c.marker.validate();
    // Turns success into an empty string, so valid and invalid cases share one comparison.
    EXPECT_EQ(valid ? std::string() : valid.error(), c.expected) << c.marker.service_type;
  }
}

// Both the exact type and the matching record are needed. A type without its record gives false
// for both predicates, and so does an unknown type that has both records.
TEST(MarkerValidateTest, KindPredicatesNeedTheirRecord) {
  struct Case {
    std::string type;
    bool process;
    bool static_info;
    bool is_binary;
    bool is_static;
  };
  const Case cases[] = {
      {"binary", true, false, true, false},   {"binary", false, false, false, false},
      {"static", false, true, false, true},   {"static", false, false, false, false},
      {"Binary", true, false, false, false},  {"other", true, true, false, false},
  };
  for (const auto& c : cases) {
    InstanceMarker m;
    m.service_type = c.type;
    // Default records are enough, because the predicates depend on a record being present and not
    // on its contents.
    if (c.process) m.process = ProcessInfo{};
    if (c.static_info) m.static_info = StaticInfo{};
    EXPECT_EQ(m.is_binary(), c.is_binary) << c.type << c.process;
    EXPECT_EQ(m.is_static(), c.is_static) << c.type << c.static_info;
  }
}

TEST(MarkerValidateTest, TouchChangesOnlyUpdatedAt) {
  auto m = test::binary_marker();
  auto before = m;
  m.touch();
  EXPECT_GT(m.updated_at, before.updated_at);
  // Puts the old time back so that one comparison covers the remaining fields. A field added to
  // the marker is then included as soon as equality covers it.
  m.updated_at = before.updated_at;
  EXPECT_EQ(m, before);
}

// The log form differs from the file form: statuses are capitalised, optional times appear as
// Some(...) or None, and times stand without quotes. The fraction .500 keeps its three digits.
TEST(HealthDebugFormTest, LogMessageForms) {
  HealthInfo h{HealthStatus::healthy(), 0, at("2026-03-14T09:27:13.500Z"), at("2026-03-14T09:27:23.500Z")};
  EXPECT_EQ(fmt::format("{}", h),
            "HealthInfo { status: Healthy, consecutive_failures: 0, last_check: Some(2026-03-14T09:27:13.500Z), "
            "next_check: Some(2026-03-14T09:27:23.500Z) }");
  EXPECT_EQ(fmt::format("{}", HealthInfo{}),
            "HealthInfo { status: Unknown, consecutive_failures: 0, last_check: None, next_check: None }");
  // The reason holds quotes, a line break and a backslash, and each must come out escaped. The
  // line break becomes a backslash and an n, which keeps the log message on one line.
  EXPECT_EQ(fmt::format("{}", HealthStatus::unhealthy("HTTP 503 \"down\"\n\\")),
            R"(Unhealthy("HTTP 503 \"down\"\n\\"))");
  EXPECT_EQ(fmt::format("{}", HealthStatus::unhealthy("")), R"(Unhealthy(""))");
}

}  // namespace
}  // namespace brindle::reconciler
