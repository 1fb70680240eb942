#include "manifest/health_check.hpp"

#include <fmt/format.h>

#include "utils/formats/json_writer.hpp"

namespace brindle::manifest {

std::optional<std::string> HealthCheckMethod::http_url(std::uint16_t port) const {
  if (const auto* http = std::get_if<Http>(&value)) return fmt::format("http://localhost:{}{}", port, http->endpoint);
  return std::nullopt;
}

namespace {

struct WriteMethod {
  utils::JsonWriter& w;
  void operator()(const HealthCheckMethod::Http& m) const {
    w.field("method", "http").field("endpoint", m.endpoint);
    if (m.expected_status) {
      w.key("expected_status").begin_array();
      for (auto s : *m.expected_status) w.number(s);
      w.end_array();
    }
  }
  void operator()(const HealthCheckMethod::Tcp& m) const {
    w.field("method", "tcp");
    if (m.port) w.field("port", *m.port);
  }
  void operator()(const HealthCheckMethod::Exec& m) const {
    w.field("method", "exec");
    w.key("command").begin_array();
    for (const auto& c : m.command) w.string(c);
    w.end_array();
    if (m.expected_exit_code) w.field("expected_exit_code", *m.expected_exit_code);
  }
  void operator()(const HealthCheckMethod::LogPattern& m) const {
    w.field("method", "logpattern").field("pattern", m.pattern).field("indicates_health", m.indicates_health);
  }
};

}  // namespace

void write_json(utils::JsonWriter& w, const HealthCheckConfig& h) {
  w.begin_object();
  std::visit(WriteMethod{w}, h.method.value);
  w.field("delay", h.delay).field("interval", h.interval).field("timeout", h.timeout).field("retries", h.retries);
  w.end_object();
}

}  // namespace brindle::manifest
