// The readers of outside text: JSON, YAML, manifests and instance markers.
#include "manifest/manifest.hpp"
#include "reconciler/state/marker.hpp"
#include "targets.hpp"
#include "utils/formats/json_reader.hpp"
#include "utils/formats/yaml_reader.hpp"

namespace brindle::fuzz {

int json_reader(const std::uint8_t* data, std::size_t size) {
  (void)utils::parse_json(as_text(data, size));
  return 0;
}

int yaml_reader(const std::uint8_t* data, std::size_t size) {
  (void)utils::parse_yaml_stream(as_text(data, size));
  return 0;
}

int manifest(const std::uint8_t* data, std::size_t size) {
  auto m = manifest::Manifest::from_string(as_text(data, size));
  if (!m) return 0;
  for (const auto& [name, service] : m->services) {
    (void)service.calculate_runtime_hash();
    (void)service.calculate_source_hash();
  }
  return 0;
}

// What the store writes it must read back, and writing that again gives the
// same text.
int marker(const std::uint8_t* data, std::size_t size) {
  auto read = reconciler::marker_from_json(as_text(data, size));
  if (!read) return 0;
  auto written = reconciler::marker_to_json(*read);
  if (!written) return 0;
  auto reread = reconciler::marker_from_json(*written);
  if (!reread) {
    fail("a written marker does not read back: " + reread.error().message);
    return 0;
  }
  auto rewritten = reconciler::marker_to_json(*reread);
  if (!rewritten || *rewritten != *written) fail("a marker read back writes different text");
  return 0;
}

}  // namespace brindle::fuzz
