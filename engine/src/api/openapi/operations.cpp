/*
 * Builds the responses, parameters and request bodies that the operation builders assemble, naming
 * components by reference, so that a builder must itself list the functions that register them.
 */
#include "api/openapi/operations.hpp"

#include "api/openapi/schema.hpp"

namespace brindle::api::openapi {

Response json_response(std::string status, std::string_view description, std::string_view component) {
  return {std::move(status), std::string(description), ref(component)};
}

// Without a schema the writer leaves out "content", which is what a 204 needs.
Response empty_response(std::string status, std::string description) {
  return {std::move(status), std::move(description), std::nullopt};
}

// OpenAPI demands that a path parameter be marked required.
Parameter path_name(std::string description) { return {"name", "path", std::move(description), true, string_type()}; }

Parameter query_count(std::string name, std::string description) {
  return {std::move(name), "query", std::move(description), false, nullable(count())};
}

RequestBody json_body(std::string_view component) { return {ref(component), true}; }

}  // namespace brindle::api::openapi
