// json-check FILE / yaml-check FILE: read a document into the positioned
// value and print it as a tree, or print the reader's error.
#include "harness.hpp"
#include "utils/formats/json_reader.hpp"
#include "utils/formats/json_writer.hpp"
#include "utils/formats/yaml_reader.hpp"

namespace brindle::harness {
namespace value_commands {
namespace {

using utils::JsonWriter;
using utils::ScalarStyle;
using utils::Value;
using utils::ValueKind;

const char* kind_text(ValueKind kind) {
  switch (kind) {
    case ValueKind::Null: return "null";
    case ValueKind::Bool: return "bool";
    case ValueKind::Unsigned: return "unsigned";
    case ValueKind::Signed: return "signed";
    case ValueKind::Float: return "float";
    case ValueKind::String: return "string";
    case ValueKind::Array: return "array";
    case ValueKind::Object: return "object";
  }
  return "?";
}

const char* style_text(ScalarStyle style) {
  switch (style) {
    case ScalarStyle::Json: return "json";
    case ScalarStyle::Plain: return "plain";
    case ScalarStyle::SingleQuoted: return "single-quoted";
    case ScalarStyle::DoubleQuoted: return "double-quoted";
    case ScalarStyle::Literal: return "literal";
    case ScalarStyle::Folded: return "folded";
  }
  return "?";
}

void dump(JsonWriter& w, const Value& v) {
  w.begin_object();
  w.field("kind", kind_text(v.kind));
  w.field("line", v.mark.line).field("column", v.mark.column);
  if (v.style != ScalarStyle::Json) w.field("style", style_text(v.style));
  if (!v.tag.empty()) w.field("tag", v.tag);
  switch (v.kind) {
    case ValueKind::Bool: w.field("value", v.boolean); break;
    case ValueKind::Unsigned: w.key("value").number(v.unsigned_value); break;
    case ValueKind::Signed: w.key("value").number(v.signed_value); break;
    case ValueKind::Float: w.key("value").f64(v.float_value); break;
    case ValueKind::Array:
      w.key("items").begin_array();
      for (const auto& item : v.items) dump(w, item);
      w.end_array();
      break;
    case ValueKind::Object:
      w.key("members").begin_array();
      for (const auto& m : v.members) {
        w.begin_object();
        w.key("key");
        dump(w, m.key);
        w.key("value");
        dump(w, m.value);
        w.end_object();
      }
      w.end_array();
      break;
    default: break;
  }
  if (v.is_scalar() && (v.kind == ValueKind::String || v.style != ScalarStyle::Json)) w.field("text", v.text);
  w.end_object();
}

template <class Parse>
void check(const std::string& path, Parse parse) {
  std::string text = read_file_or_fail(path);
  auto value = parse(text);
  if (!value) fail(value.error().to_string());
  JsonWriter w(JsonWriter::Style::Pretty);
  dump(w, *value);
  succeed(w.text());
}

const bool registered = add_commands([](CLI::App& app) {
  static std::string json_path, yaml_path;
  auto* json = app.add_subcommand("json-check", "read a JSON file into the positioned value");
  json->add_option("FILE", json_path)->required();
  json->callback([] { check(json_path, [](const std::string& t) { return utils::parse_json(t); }); });
  auto* yaml = app.add_subcommand("yaml-check", "read a YAML file (one document) into the positioned value");
  yaml->add_option("FILE", yaml_path)->required();
  yaml->callback([] { check(yaml_path, [](const std::string& t) { return utils::parse_yaml(t); }); });
});

}  // namespace
}  // namespace value_commands
}  // namespace brindle::harness
