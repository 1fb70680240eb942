/*
 * Turns instance markers into pretty JSON text and back, and checks that a marker agrees with
 * itself. Writing goes by hand through nested write_json overloads, while reading is driven by the
 * Record tables, so a key renamed on one side must be renamed on the other. The health status is
 * the exception: it is flattened into the health record, and both directions share its key
 * constants and name table. Neither direction calls validate(), so a marker that decodes may still
 * be inconsistent until the caller checks it.
 */
#include "reconciler/state/marker.hpp"

#include <algorithm>
#include <array>

#include "utils/formats/decode.hpp"
#include "utils/formats/decode_path.hpp"
#include "utils/formats/decode_time.hpp"
#include "utils/formats/json_reader.hpp"
#include "utils/formats/json_writer.hpp"
#include "utils/formats/parse.hpp"

namespace brindle::reconciler {
namespace {

constexpr std::string_view kStatusKey = "status";
constexpr std::string_view kStatusReasonKey = "status_reason";
// The order is that of HealthStatus::Kind: health_status_text() uses the kind as an index and
// flatten() casts the index back. Reordering one without the other would make stored markers read
// back with the wrong status.
constexpr std::array<std::string_view, 3> kHealthStatusNames = {"unknown", "healthy", "unhealthy"};

// Compared exactly, case included: a service_type of "Binary" is neither of the two and fails
// validate().
constexpr std::string_view kBinary = "binary";
constexpr std::string_view kStatic = "static";

void write_time(utils::JsonWriter& w, std::string_view key, const Timestamp& t) {
  w.field(key, utils::format_rfc3339(t));
}

// An absent time becomes an explicit null. A caller that wants the key left out must test first,
// as is done for "ended_at".
void write_time(utils::JsonWriter& w, std::string_view key, const std::optional<Timestamp>& t) {
  if (t) {
    write_time(w, key, *t);
  } else {
    w.key(key).null();
  }
}

std::string debug_time(const std::optional<Timestamp>& t) {
  return t ? fmt::format("Some({})", utils::format_rfc3339(*t)) : "None";
}

// Absence is written in two ways: "port" stands as null, while "ended", "ended_at", "followed" and
// "mark" are left out altogether. The Record for ProcessInfo has to accept both forms.
void write_json(utils::JsonWriter& w, const ProcessInfo& p) {
  w.begin_object();
  w.field("pid", p.pid);
  if (p.port) {
    w.field("port", *p.port);
  } else {
    w.key("port").null();
  }
  w.key("binary_path").path(p.binary_path);
  w.key("env").begin_object();
  for (const auto& [name, value] : p.env) w.field(name, value);
  w.end_object();
  w.key("args").begin_array();
  for (const auto& a : p.args) w.string(a);
  w.end_array();
  write_time(w, "started_at", p.started_at);
  w.key("stdout_path").path(p.stdout_path);
  w.key("stderr_path").path(p.stderr_path);
  // Only once known: the marker of a running process reads as it always has.
  if (p.ended) w.field("ended", *p.ended);
  if (p.ended_at) write_time(w, "ended_at", p.ended_at);
  // An empty list leaves no key behind; the reader's `defaulted` entry for "followed" stands for
  // that case.
  if (!p.followed.empty()) {
    w.key("followed").begin_array();
    for (const auto& f : p.followed) {
      w.begin_object();
      w.field("pid", f.pid);
      write_time(w, "started_at", f.started_at);
      w.end_object();
    }
    w.end_array();
  }
  if (p.mark) w.field("mark", *p.mark);
  w.end_object();
}

void write_json(utils::JsonWriter& w, const StaticInfo& s) {
  w.begin_object();
  w.field("port", s.port);
  w.key("extracted_path").path(s.extracted_path);
  w.field("root_path", s.root_path);
  write_time(w, "mounted_at", s.mounted_at);
  w.end_object();
}

}  // namespace

// The index is not checked against the table, so a new kind needs its name added to
// kHealthStatusNames at the same position.
std::string_view health_status_text(HealthStatus::Kind kind) { return kHealthStatusNames[static_cast<int>(kind)]; }

// Changes the record in memory only; the new time reaches the stored text when the marker is next
// serialized.
void InstanceMarker::touch() { updated_at = utils::now_utc(); }

// Returns the first failure. The type is judged before the parts, so the later tests can rely on
// it being one of the two known values.
error::Expected<void, std::string> InstanceMarker::validate() const {
  if (service_type != kBinary && service_type != kStatic) {
    return error::unexpected(fmt::format("Invalid service_type: '{}'. Must be 'binary' or 'static'", service_type));
  }
  if (service_type == kBinary && !process) {
    return error::unexpected(std::string("Binary service missing process information"));
  }
  if (service_type == kStatic && !static_info) {
    return error::unexpected(std::string("Static service missing static information"));
  }
  // The tests above proved that the part matching the type is present; this one excludes the
  // other. A "binary" marker carrying both parts gets past the first three tests and is refused
  // here, so success means exactly one part is set.
  if (process && static_info) {
    return error::unexpected(std::string("Service cannot have both process and static information"));
  }
  if (service_name.empty()) return error::unexpected(std::string("Service name cannot be empty"));
  if (service_runtime_hash.empty()) return error::unexpected(std::string("Service runtime hash cannot be empty"));
  return {};
}

// Tests the part as well as the type, so a true result lets the caller dereference `process` even
// on a marker that was never validated; claim_orphans() does so. A "binary" marker without process
// information is neither binary nor static.
bool InstanceMarker::is_binary() const { return service_type == kBinary && process.has_value(); }
bool InstanceMarker::is_static() const { return service_type == kStatic && static_info.has_value(); }

void write_json(utils::JsonWriter& w, const HealthInfo& h) {
  w.begin_object();
  w.field(kStatusKey, health_status_text(h.status.kind()));
  // Written for unhealthy only, which mirrors flatten(): it demands a reason there and refuses a
  // text reason with any other status.
  if (h.status.is_unhealthy()) w.field(kStatusReasonKey, h.status.reason());
  w.field("consecutive_failures", h.consecutive_failures);
  write_time(w, "last_check", h.last_check);
  write_time(w, "next_check", h.next_check);
  w.end_object();
}

void write_json(utils::JsonWriter& w, const RestartInfo& r) {
  w.begin_object();
  w.field("count", r.count);
  write_time(w, "last_restart", r.last_restart);
  write_time(w, "next_eligible", r.next_eligible);
  w.field("consecutive_failures", r.consecutive_failures);
  w.end_object();
}

void write_json(utils::JsonWriter& w, const InstanceMarker& m) {
  w.begin_object();
  w.field("service_name", m.service_name);
  w.field("service_type", m.service_type);
  w.field("service_runtime_hash", m.service_runtime_hash);
  // Both this key and "static_info" are always written, with null for the part the service lacks.
  // A key must be followed by exactly one value, hence the null branch.
  w.key("process");
  if (m.process) {
    write_json(w, *m.process);
  } else {
    w.null();
  }
  w.key("static_info");
  if (m.static_info) {
    write_json(w, *m.static_info);
  } else {
    w.null();
  }
  write_json(w.key("health"), m.health);
  write_json(w.key("restart"), m.restart);
  write_time(w, "created_at", m.created_at);
  write_time(w, "updated_at", m.updated_at);
  w.end_object();
}

error::Expected<std::string, std::string> marker_to_json(const InstanceMarker& m) {
  utils::JsonWriter w(utils::JsonWriter::Style::Pretty);
  write_json(w, m);
  // Errors are collected by the writer while the whole marker is written, so this one test covers
  // every nested call. On failure the partial text is dropped and only the error goes back.
  if (w.failed()) return error::unexpected(*w.error());
  return w.take();
}

std::string debug_string(const HealthStatus& s) {
  switch (s.kind()) {
    case HealthStatus::Kind::Unknown: return "Unknown";
    case HealthStatus::Kind::Healthy: return "Healthy";
    case HealthStatus::Kind::Unhealthy: return fmt::format("Unhealthy({})", debug_quote(s.reason()));
  }
  // Reached only by a value outside the three kinds; the switch has no default.
  return "Unknown";
}

std::string debug_string(const HealthInfo& h) {
  // Doubled braces are fmt's escape for a single printed one.
  return fmt::format("HealthInfo {{ status: {}, consecutive_failures: {}, last_check: {}, next_check: {} }}",
                     debug_string(h.status), h.consecutive_failures, debug_time(h.last_check),
                     debug_time(h.next_check));
}

}  // namespace brindle::reconciler

namespace brindle::utils {

// Both are required because a pid alone does not identify a process: the system reuses pids, and
// followed_alive() compares the start time before it trusts the number.
template <>
struct Record<reconciler::FollowedProcess> {
  using T = reconciler::FollowedProcess;
  static constexpr std::string_view name = "FollowedProcess";
  static constexpr bool object_only = true;
  static constexpr auto fields = std::tuple{required("pid", &T::pid), required("started_at", &T::started_at)};
};

// The keys that write_json() may leave out must stay optional or defaulted here. Making "ended"
// required, for instance, would refuse the marker of every process that is still running.
template <>
struct Record<reconciler::ProcessInfo> {
  using T = reconciler::ProcessInfo;
  static constexpr std::string_view name = "ProcessInfo";
  static constexpr bool object_only = true;
  static constexpr auto fields =
      std::tuple{required("pid", &T::pid),
                 optional("port", &T::port),
                 required("binary_path", &T::binary_path),
                 required("env", &T::env),
                 required("args", &T::args),
                 required("started_at", &T::started_at),
                 required("stdout_path", &T::stdout_path),
                 required("stderr_path", &T::stderr_path),
                 optional("ended", &T::ended),
                 optional("ended_at", &T::ended_at),
                 defaulted("followed", &T::followed),
                 optional("mark", &T::mark)};
};


template <>
struct Record<reconciler::StaticInfo> {
  using T = reconciler::StaticInfo;
  static constexpr std::string_view name = "StaticInfo";
  static constexpr bool object_only = true;
  static constexpr auto fields =
      std::tuple{required("port", &T::port), required("extracted_path", &T::extracted_path),
                 required("root_path", &T::root_path), required("mounted_at", &T::mounted_at)};
};

// The two times may be null, as for a service that was never restarted; the counters are always
// written and so are required.
template <>
struct Record<reconciler::RestartInfo> {
  using T = reconciler::RestartInfo;
  static constexpr std::string_view name = "RestartInfo";
  static constexpr bool object_only = true;
  static constexpr auto fields =
      std::tuple{required("count", &T::count), optional("last_restart", &T::last_restart),
                 optional("next_eligible", &T::next_eligible),
                 required("consecutive_failures", &T::consecutive_failures)};
};

// The status has no object of its own: "status" and, for unhealthy only,
// "status_reason" stand among the health record's own keys, in any order.
template <>
struct Record<reconciler::HealthInfo> {
  using T = reconciler::HealthInfo;
  static constexpr std::string_view name = "HealthInfo";
  // Only the ordinary keys are listed. "status" and "status_reason" are picked out of the
  // remaining members by flatten().
  static constexpr auto fields =
      std::tuple{required("consecutive_failures", &T::consecutive_failures),
                 optional("last_check", &T::last_check), optional("next_check", &T::next_check)};

  // Works in two passes, since the reason can only be judged once the status is known and may come
  // before it. With "status_reason": "x" followed by "status": "unhealthy", the loop stores both
  // members, the name is found at index 2, and the result is unhealthy("x"). Sets nothing in `out`
  // but the status, and that only on success.
  static DecodeResult flatten(T& out, MemberList rest, Decoder& d, Mark mark) {
    using reconciler::HealthStatus;
    const Member* status = nullptr;
    const Member* reason = nullptr;
    for (const Member* m : rest) {
      auto key = key_text(m->key, d);
      if (!key) continue;
      // Points at whichever local pointer the key belongs to, so that the duplicate test and the
      // store are written once for both keys. Other keys give null and are passed over.
      const Member** slot = *key == reconciler::kStatusKey         ? &status
                            : *key == reconciler::kStatusReasonKey ? &reason
                                                                   : nullptr;
      if (!slot) continue;
      // A repeated key is an error even when both values are the same.
      if (*slot) return error::unexpected(d.duplicate_field(*key, m->key.mark));
      *slot = m;
    }
    // There is no member to point at, so the error carries the mark passed in for the record.
    if (!status) return error::unexpected(d.missing_field(reconciler::kStatusKey, mark));

    std::size_t index = 0;
    {
      // The scope ends with this block, so errors about the reason further down are not reported
      // under "status".
      auto scope = d.key(reconciler::kStatusKey);
      const Value& v = status->value;
      if (v.kind != ValueKind::String) return error::unexpected(d.invalid_type(v, "a string"));
      auto found = std::find(reconciler::kHealthStatusNames.begin(), reconciler::kHealthStatusNames.end(), v.text);
      if (found == reconciler::kHealthStatusNames.end()) {
        return error::unexpected(d.unknown_variant(v.text, reconciler::kHealthStatusNames, v.mark));
      }
      index = static_cast<std::size_t>(found - reconciler::kHealthStatusNames.begin());
    }

    // The search succeeded, so the index is 0, 1 or 2 and the cast gives one of the named kinds.
    auto kind = static_cast<HealthStatus::Kind>(index);
    if (kind == HealthStatus::Kind::Unhealthy) {
      // An absent reason is a missing field, while a null one falls through to the type error
      // below. An empty string is accepted.
      if (!reason) return error::unexpected(d.missing_field(reconciler::kStatusReasonKey, mark));
      auto scope = d.key(reconciler::kStatusReasonKey);
      if (reason->value.kind != ValueKind::String) {
        return error::unexpected(d.invalid_type(reason->value, "a string"));
      }
      out.status = HealthStatus::unhealthy(reason->value.text);
      return {};
    }
    // A null reason beside "healthy" or "unknown" counts as absent. Text there is refused, since
    // the status has no place for it and it would be lost without a word.
    if (reason && !reason->value.is_null()) {
      auto scope = d.key(reconciler::kStatusReasonKey);
      return error::unexpected(d.invalid_type(reason->value, "null"));
    }
    out.status = kind == HealthStatus::Kind::Healthy ? HealthStatus::healthy() : HealthStatus::unknown();
    return {};
  }
};

// Both parts are optional at this level because one of them is normally null; whether the right
// one is present for the type is left to validate(). Health and restart are required, and each is
// decoded through its own Record above.
template <>
struct Record<reconciler::InstanceMarker> {
  using T = reconciler::InstanceMarker;
  static constexpr std::string_view name = "InstanceMarker";
  static constexpr bool object_only = true;
  static constexpr auto fields =
      std::tuple{required("service_name", &T::service_name),
                 required("service_type", &T::service_type),
                 required("service_runtime_hash", &T::service_runtime_hash),
                 optional("process", &T::process),
                 optional("static_info", &T::static_info),
                 required("health", &T::health),
                 required("restart", &T::restart),
                 required("created_at", &T::created_at),
                 required("updated_at", &T::updated_at)};
};

}  // namespace brindle::utils

namespace brindle::reconciler {

// Stands after the Record specializations because from_json needs them declared before it is
// instantiated for the marker. Success speaks for the shape only: a service_type of "other"
// decodes here and fails in validate().
error::Expected<InstanceMarker, utils::ReadError> marker_from_json(std::string_view text) {
  return utils::from_json<InstanceMarker>(text);
}

}  // namespace brindle::reconciler
