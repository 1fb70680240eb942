#include "manifest/resource_config.hpp"

#include "utils/formats/json_writer.hpp"

namespace brindle::manifest {

void write_json(utils::JsonWriter& w, const ResourceConfig& r) {
  w.begin_object();
  if (r.memory) w.field("memory", *r.memory);
  if (r.cpu) w.key("cpu").f32(*r.cpu);
  if (r.disk) w.field("disk", *r.disk);
  w.end_object();
}

}  // namespace brindle::manifest
