// Durations, times, the charset decoder and the template renderer.
#include "targets.hpp"
#include "utils/formats/json_reader.hpp"
#include "utils/template/template.hpp"
#include "utils/text/charset.hpp"
#include "utils/text/duration.hpp"
#include "utils/text/text.hpp"
#include "utils/text/time.hpp"

namespace brindle::fuzz {

namespace {

// "<digits>ns" alone reads as exactly that number: the check that caught
// numbers wrapping around at 2^64.
void check_plain_nanoseconds(std::string_view text, std::chrono::nanoseconds parsed) {
  if (!text.ends_with("ns")) return;
  std::string_view digits = text.substr(0, text.size() - 2);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (std::to_string(parsed.count()) != digits) fail("a number of nanoseconds reads as another");
}

}  // namespace

// The compact form of a parsed duration reads back as the same duration.
int duration(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text(data, size);
  auto parsed = utils::parse_duration(text);
  if (!parsed) return 0;
  if (parsed->count() < 0) fail("a parsed duration is negative");
  check_plain_nanoseconds(text, *parsed);
  const std::string shown = utils::format_duration(*parsed);
  auto again = utils::parse_duration(shown);
  if (!again || *again != *parsed) fail("a formatted duration does not read back: " + shown);
  return 0;
}

// The text written for a parsed time reads back as the same time.
int time(const std::uint8_t* data, std::size_t size) {
  auto parsed = utils::parse_rfc3339(as_text(data, size));
  if (!parsed) return 0;
  const std::string shown = utils::format_rfc3339(*parsed);
  auto again = utils::parse_rfc3339(shown);
  if (!again || *again != *parsed) fail("a formatted time does not read back: " + shown);
  return 0;
}

// The first line is the Content-Type, the rest the body; whatever the
// label, the text that comes out is UTF-8.
int charset(const std::uint8_t* data, std::size_t size) {
  std::string_view input = as_text(data, size);
  std::optional<std::string_view> content_type;
  if (auto newline = input.find('\n'); newline != std::string_view::npos) {
    content_type = input.substr(0, newline);
    input.remove_prefix(newline + 1);
  }
  const std::string text = utils::decode_body_text(input, content_type);
  if (!utils::is_valid_utf8(text)) fail("decoded text is not UTF-8");
  return 0;
}

// The input is the template; the context resembles the host values a
// manifest is rendered with.
int template_renderer(const std::uint8_t* data, std::size_t size) {
  static const utils::Value context = *utils::parse_json(R"({
    "platform": "linux", "arch": "x86_64", "lan_ip": "192.168.1.20", "secret": "s3cr3t",
    "dirs": {"data": "/var/lib/brindle", "cache": "/var/cache/brindle"},
    "ports": [8080, 8081, 8082], "enabled": true, "empty": "", "nothing": null,
    "services": [{"name": "web", "port": 8080}, {"name": "db", "port": 5432}]
  })");
  static const utils::templating::Renderer renderer;
  auto rendered = renderer.render(as_text(data, size), context);
  if (rendered && rendered->size() > renderer.limits().max_output) fail("output beyond its limit");
  return 0;
}

}  // namespace brindle::fuzz
