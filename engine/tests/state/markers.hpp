/*
 * Builds complete, valid markers with fixed contents, so tests can compare whole texts and change
 * single fields. Both builders use the time helper, and the name they are given also goes into the
 * paths. The reader's expected texts repeat these values, so changing one here means changing them
 * there.
 */
#pragma once
// Markers as a start would build them, for the reconciler's tests.
#include <string>
#include <string_view>

#include "reconciler/state/marker.hpp"
#include "utils/text/time.hpp"

namespace brindle::reconciler::test {

// The text must be a valid RFC 3339 time, because the parsed result is dereferenced without a
// check.
inline Timestamp at(std::string_view rfc3339) { return *utils::parse_rfc3339(rfc3339); }

inline InstanceMarker binary_marker(std::string name = "notes-api") {
  InstanceMarker m;
  m.service_name = name;
  m.service_type = "binary";
  m.service_runtime_hash = std::string(64, 'a');
  ProcessInfo p;
  p.pid = 48213;
  p.port = 8080;
  p.binary_path = "/cache/services/" + name + "/0123456789abcdef/extracted/bin/" + name;
  p.env = {{"LOG_LEVEL", "info"}};
  p.args = {"--port", "8080"};
  p.started_at = at("2026-03-14T09:26:53.118204113Z");
  p.stdout_path = "/data/services/" + name + "/stdout.log";
  p.stderr_path = "/data/services/" + name + "/stderr.log";
  m.process = p;
  // Last_check and the restart record keep their defaults, as for a service not yet checked.
  m.health.next_check = at("2026-03-14T09:26:58.118377021Z");
  m.created_at = at("2026-03-14T09:26:53.118391507Z");
  m.updated_at = at("2026-03-14T09:26:53.121587244Z");
  return m;
}

inline InstanceMarker static_marker(std::string name = "docs-site") {
  InstanceMarker m;
  m.service_name = name;
  m.service_type = "static";
  m.service_runtime_hash = std::string(64, 'b');
  m.static_info = StaticInfo{4173, "/cache/services/" + name + "/0123456789abcdef/extracted", "/",
                             at("2026-03-14T09:27:01.502230417Z")};
  m.health.next_check = at("2026-03-14T09:27:01.502418840Z");
  m.created_at = at("2026-03-14T09:27:01.502431966Z");
  m.updated_at = at("2026-03-14T09:27:01.505904812Z");
  return m;
}

}  // namespace brindle::reconciler::test
