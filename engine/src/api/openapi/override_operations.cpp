// The documented operations of the service overrides.
#include "api/openapi/operations.hpp"

namespace brindle::api::openapi {

using namespace component;

DocumentedOperation get_service_overrides_operation() {
  Operation op;
  op.operation_id = "get_service_overrides";
  op.summary = "Get current service overrides";
  // Having no overrides is documented as a 404 with an error body, not as a 200 with an empty
  // object, so a client must treat 404 as a normal answer here.
  op.responses = {json_response("200", "Service overrides retrieved successfully", kServiceOverrides),
                  json_response("404", "No service overrides found", kErrorResponse),
                  json_response("500", kInternalServerError, kErrorResponse)};
  return {std::move(op), {add_service_overrides, add_error_response}};
}

DocumentedOperation set_service_overrides_operation() {
  Operation op;
  op.operation_id = "set_service_overrides";
  op.summary = "Set service overrides";
  op.request_body = json_body(kServiceOverrides);
  op.responses = {empty_response("204", "Service overrides set successfully"),
                  json_response("400", "Invalid service overrides", kErrorResponse),
                  json_response("500", kInternalServerError, kErrorResponse)};
  // No response refers to the overrides component, but the request body does, so it has to be
  // registered all the same; otherwise that reference would depend on another operation's list.
  return {std::move(op), {add_service_overrides, add_error_response}};
}

DocumentedOperation clear_service_overrides_operation() {
  Operation op;
  op.operation_id = "clear_service_overrides";
  op.summary = "Clear service overrides";
  // No 404 is documented for clearing, unlike for reading. With no overrides schema in the request
  // or the responses, the error component suffices.
  op.responses = {empty_response("204", "Service overrides cleared successfully"),
                  json_response("500", kInternalServerError, kErrorResponse)};
  return {std::move(op), {add_error_response}};
}

}  // namespace brindle::api::openapi
