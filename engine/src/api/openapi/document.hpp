#pragma once
// The OpenAPI document as plain data. Builders fill it in any order; the
// writer (writer.hpp) alone decides the order in which keys are written.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brindle::api::openapi {

struct Property;

// One schema object. A reference (`ref` set) carries at most a description;
// `one_of` / `all_of` schemas carry their list and a description.
struct Schema {
  std::string ref;  // component name, written "#/components/schemas/<ref>"
  std::vector<Schema> one_of;
  std::vector<Schema> all_of;
  std::vector<std::string> types;  // one entry is written as a string, more as a list
  std::string format;
  std::optional<std::string> description;
  std::vector<std::string> enum_values;
  std::vector<std::string> required;
  std::vector<Property> properties;
  std::shared_ptr<const Schema> items;
  std::shared_ptr<const Schema> additional_properties;
  std::shared_ptr<const Schema> property_names;
  std::optional<std::int64_t> minimum;
};

struct Property {
  std::string name;
  Schema schema;
};

struct Parameter {
  std::string name;
  std::string in;  // "path" or "query"
  std::string description;
  bool required = false;
  Schema schema;
};

struct RequestBody {
  Schema json_schema;  // the one content type is "application/json"
  bool required = true;
};

struct Response {
  std::string status;  // the status code as text, the key it is written under
  std::string description;
  std::optional<Schema> json_schema;  // absent: no content
};

enum class Method { Get, Post, Delete };  // declared in the order a path item writes them

struct Operation {
  std::vector<std::string> tags;
  std::string summary;
  std::optional<std::string> description;
  std::string operation_id;
  std::vector<Parameter> parameters;
  std::optional<RequestBody> request_body;
  std::vector<Response> responses;
};

using PathItem = std::map<Method, Operation>;

struct Server {
  std::string url;
  std::string description;
};

struct Tag {
  std::string name;
  std::string description;
};

struct Info {
  std::string title;
  std::string description;
  std::string license_name;
  std::string version;
};

// std::map keeps paths and components in ascending byte order of their
// names, which is the order the document writes them in.
struct Document {
  std::string openapi;
  Info info;
  std::vector<Server> servers;
  std::map<std::string, PathItem> paths;
  std::map<std::string, Schema> schemas;
  std::vector<Tag> tags;
};

}  // namespace brindle::api::openapi
