/*
 * Builds schema values for the component and operation builders. Most functions start from
 * of_type, which sets a single type, and then fill in the few fields that matter; references and
 * oneOf/allOf lists start from an empty schema and have no type. Fields left unset are skipped by
 * the writer, so what is set here decides which keys appear. Arguments are taken by value and
 * moved, which lets calls be nested freely.
 */
#include "api/openapi/schema.hpp"

namespace brindle::api::openapi {
namespace {

Schema of_type(std::string type) {
  Schema s;
  s.types.push_back(std::move(type));
  return s;
}

}  // namespace

Schema string_type() { return of_type("string"); }
Schema boolean_type() { return of_type("boolean"); }

Schema date_time() {
  Schema s = of_type("string");
  s.format = "date-time";
  return s;
}

Schema int32_count() {
  Schema s = count();
  s.format = "int32";
  return s;
}

Schema count() {
  Schema s = of_type("integer");
  s.minimum = 0;
  return s;
}

// The nested schema sits behind a shared pointer to const, since a schema cannot hold another of
// its own type by value.
Schema array_of(Schema items) {
  Schema s = of_type("array");
  s.items = std::make_shared<const Schema>(std::move(items));
  return s;
}

Schema string_map_of(Schema values) {
  Schema s = of_type("object");
  s.additional_properties = std::make_shared<const Schema>(std::move(values));
  s.property_names = std::make_shared<const Schema>(string_type());
  return s;
}

Schema string_enum(std::vector<std::string> values) {
  Schema s = of_type("string");
  s.enum_values = std::move(values);
  return s;
}

Schema object(std::vector<Property> properties, std::vector<std::string> required) {
  Schema s = of_type("object");
  s.properties = std::move(properties);
  s.required = std::move(required);
  return s;
}

// Appends to the type list, so string_type() becomes ["string", "null"]. A reference has no type
// to extend: the result would be a lone "null" beside the $ref, which is why nullable_ref exists.
Schema nullable(Schema s) {
  s.types.push_back("null");
  return s;
}

Schema null_type() { return of_type("null"); }

// Holds the bare component name; the writer puts the "#/components/schemas/" path in front.
Schema ref(std::string_view component) {
  Schema s;
  s.ref = std::string(component);
  return s;
}

Schema ref(std::string_view component, std::string description) {
  return described(ref(component), std::move(description));
}

// The description belongs to the reference inside the list, not to the outer schema.
Schema nullable_ref(std::string_view component, std::string description) {
  Schema s;
  s.one_of = {null_type(), ref(component, std::move(description))};
  return s;
}

Schema one_of(std::vector<Schema> alternatives, std::string description) {
  Schema s;
  s.one_of = std::move(alternatives);
  s.description = std::move(description);
  return s;
}

Schema all_of(Schema flattened, Schema own, std::string description) {
  Schema s;
  s.all_of = {std::move(flattened), std::move(own)};
  s.description = std::move(description);
  return s;
}

// Replaces a description that is already set.
Schema described(Schema s, std::string description) {
  s.description = std::move(description);
  return s;
}

}  // namespace brindle::api::openapi
