#pragma once
// Small constructors of schema objects, so that each component's builder
// reads like its table of properties.
#include <string>
#include <string_view>
#include <vector>

#include "api/openapi/document.hpp"

namespace brindle::api::openapi {

Schema string_type();
Schema boolean_type();
Schema date_time();
// An integer with format "int32" and minimum 0.
Schema int32_count();
// An integer with minimum 0 and no format.
Schema count();
Schema array_of(Schema items);
// A map with string keys (propertyNames) and values of `values`.
Schema string_map_of(Schema values);
Schema string_enum(std::vector<std::string> values);
Schema object(std::vector<Property> properties, std::vector<std::string> required = {});

// The schema that also allows null: its type becomes [type, "null"].
Schema nullable(Schema s);
Schema null_type();
Schema ref(std::string_view component);
Schema ref(std::string_view component, std::string description);
// A nullable reference: oneOf the null schema, then the described reference.
Schema nullable_ref(std::string_view component, std::string description);
Schema one_of(std::vector<Schema> alternatives, std::string description);
Schema all_of(Schema flattened, Schema own, std::string description);

Schema described(Schema s, std::string description);

}  // namespace brindle::api::openapi
