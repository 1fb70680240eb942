/*
 * Turns a Document into OpenAPI JSON text by walking it once, top down, and streaming keys and
 * values into a JsonWriter. write_document lays out the top level and calls write_operation for
 * the routes and write_schema for the components; write_schema calls itself for nested schemas.
 * Keys come out in the order of the calls, so the order of statements is the order of the output.
 * Every begin must be matched by an end, and a key must be followed at once by its value, often
 * written by the next function called.
 */
#include "api/openapi/writer.hpp"

#include <algorithm>
#include <string_view>

namespace brindle::api::openapi {
namespace {

using utils::JsonWriter;

constexpr std::string_view kRefPrefix = "#/components/schemas/";
constexpr std::string_view kJson = "application/json";

std::string_view method_key(Method m) {
  switch (m) {
    case Method::Get: return "get";
    case Method::Post: return "post";
    case Method::Delete: return "delete";
  }
  // Reached for a value that none of the cases names, so that the function returns something on
  // that path too.
  return "get";
}

void write_strings(JsonWriter& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

// Names sorted by byte order without copying what they name.
template <class T, class Name>
std::vector<const T*> by_name(const std::vector<T>& entries, Name name) {
  // The pointers refer into `entries`, which must outlive the result and stay unchanged while it
  // is used.
  std::vector<const T*> sorted;
  sorted.reserve(entries.size());
  for (const auto& e : entries) sorted.push_back(&e);
  // Names are compared as text: "204" comes before "404" and "500". Equal names are both kept, in
  // no particular order, and would give a duplicate key.
  std::sort(sorted.begin(), sorted.end(), [&](const T* a, const T* b) { return name(*a) < name(*b); });
  return sorted;
}

// Declared early because write_schema and write_schema_list call each other.
void write_schema(JsonWriter& w, const Schema& s);

void write_schema_list(JsonWriter& w, std::string_view key, const std::vector<Schema>& list) {
  w.key(key).begin_array();
  for (const auto& item : list) write_schema(w, item);
  w.end_array();
}

// Key order: $ref; a oneOf/allOf list; then type, format, items,
// description, enum, required, properties, additionalProperties,
// propertyNames, minimum. That one sequence yields each order the document
// needs: a reference or a list before its description, an array's items
// before its description.
void write_schema(JsonWriter& w, const Schema& s) {
  w.begin_object();
  // A schema named "Foo" is written as "#/components/schemas/Foo". The other keys still follow, so
  // a reference can have a description beside it.
  if (!s.ref.empty()) w.key("$ref").string(std::string(kRefPrefix) + s.ref);
  if (!s.one_of.empty()) write_schema_list(w, "oneOf", s.one_of);
  if (!s.all_of.empty()) write_schema_list(w, "allOf", s.all_of);
  // One type is written as a plain string, several as an array: "string" as against ["string",
  // "null"]. References and oneOf/allOf lists have no type and get no key.
  if (s.types.size() == 1) {
    w.field("type", s.types.front());
  } else if (!s.types.empty()) {
    w.key("type");
    write_strings(w, s.types);
  }
  if (!s.format.empty()) w.field("format", s.format);
  if (s.items) {
    w.key("items");
    write_schema(w, *s.items);
  }
  if (s.description) w.field("description", *s.description);
  // Enum values and required names keep the order of the builder; only properties are sorted.
  if (!s.enum_values.empty()) {
    w.key("enum");
    write_strings(w, s.enum_values);
  }
  if (!s.required.empty()) {
    w.key("required");
    write_strings(w, s.required);
  }
  if (!s.properties.empty()) {
    w.key("properties").begin_object();
    // The explicit return type makes the lambda return a reference. Otherwise each comparison in
    // the sort would copy two strings.
    for (const auto* p : by_name(s.properties, [](const Property& p) -> const std::string& { return p.name; })) {
      w.key(p->name);
      write_schema(w, p->schema);
    }
    w.end_object();
  }
  if (s.additional_properties) {
    w.key("additionalProperties");
    write_schema(w, *s.additional_properties);
  }
  if (s.property_names) {
    w.key("propertyNames");
    write_schema(w, *s.property_names);
  }
  // Tests whether a minimum is present, not its value, so the minimum 0 of count() is written.
  if (s.minimum) w.key("minimum").number(*s.minimum);
  w.end_object();
}

// Writes {"application/json": {"schema": ...}} under "content". The two ends close the media type
// and the content object; write_schema closes its own.
void write_json_content(JsonWriter& w, const Schema& schema) {
  w.key("content").begin_object().key(kJson).begin_object().key("schema");
  write_schema(w, schema);
  w.end_object().end_object();
}

void write_parameter(JsonWriter& w, const Parameter& p) {
  w.begin_object().field("name", p.name).field("in", p.in).field("description", p.description);
  w.field("required", p.required).key("schema");
  write_schema(w, p.schema);
  w.end_object();
}

void write_operation(JsonWriter& w, const Operation& op) {
  w.begin_object();
  // Written even when empty, as []. The operation builders leave the tags unset, so they have to
  // be filled in before this point.
  w.key("tags");
  write_strings(w, op.tags);
  w.field("summary", op.summary);
  if (op.description) w.field("description", *op.description);
  w.field("operationId", op.operation_id);
  // Parameters keep their given order, unlike the responses, which are sorted by status below.
  if (!op.parameters.empty()) {
    w.key("parameters").begin_array();
    for (const auto& p : op.parameters) write_parameter(w, p);
    w.end_array();
  }
  if (op.request_body) {
    w.key("requestBody").begin_object();
    write_json_content(w, op.request_body->json_schema);
    w.field("required", op.request_body->required).end_object();
  }
  w.key("responses").begin_object();
  for (const auto* r : by_name(op.responses, [](const Response& r) -> const std::string& { return r.status; })) {
    w.key(r->status).begin_object().field("description", r->description);
    // A response made by empty_response has no schema and ends up with just its description.
    if (r->json_schema) write_json_content(w, *r->json_schema);
    w.end_object();
  }
  w.end_object();
  w.end_object();
}

}  // namespace

// Paths, methods and schemas are written in the order in which their containers yield them;
// nothing is sorted at this level. The style affects only the writer, not which keys appear.
std::string write_document(const Document& doc, JsonWriter::Style style) {
  JsonWriter w(style);
  w.begin_object();
  w.field("openapi", doc.openapi);
  w.key("info").begin_object().field("title", doc.info.title).field("description", doc.info.description);
  w.key("license").begin_object().field("name", doc.info.license_name).end_object();
  w.field("version", doc.info.version).end_object();
  w.key("servers").begin_array();
  for (const auto& s : doc.servers)
    w.begin_object().field("url", s.url).field("description", s.description).end_object();
  w.end_array();
  w.key("paths").begin_object();
  for (const auto& [path, item] : doc.paths) {
    w.key(path).begin_object();
    for (const auto& [method, op] : item) {
      w.key(method_key(method));
      write_operation(w, op);
    }
    w.end_object();
  }
  w.end_object();
  // The names written here are the targets of the $ref values, so they must equal the names given
  // to ref().
  w.key("components").begin_object().key("schemas").begin_object();
  for (const auto& [name, schema] : doc.schemas) {
    w.key(name);
    write_schema(w, schema);
  }
  w.end_object().end_object();
  w.key("tags").begin_array();
  for (const auto& t : doc.tags)
    w.begin_object().field("name", t.name).field("description", t.description).end_object();
  w.end_array();
  w.end_object();
  return w.take();
}

}  // namespace brindle::api::openapi
