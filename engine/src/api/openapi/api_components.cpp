// Component schemas of the API's own request and answer records.
#include "api/openapi/components.hpp"
#include "api/openapi/schema.hpp"

namespace brindle::api::openapi {
namespace {

using namespace component;

// One wrapper for any element type; `data` holds the element's schema
// written out whole, not a reference to it.
Schema paginated(Schema element) {
  // Both properties are required because the writer of PaginatedResponse puts out both even for an
  // empty list: {"data":[],"total":0}.
  return described(object(
                       {
                           {"data", described(array_of(std::move(element)), "The actual data")},
                           {"total", described(count(), "Total number of items available")},
                       },
                       {"data", "total"}),
                   "Paginated response wrapper");
}

Schema one_text_request(std::string property, std::string property_description, std::string description) {
  // The name is needed twice, as the property's key and in the required list. It is copied first
  // because the two arguments below may be evaluated in either order, and one of them moves
  // property away.
  std::string name = property;
  return described(
      object({{std::move(property), described(string_type(), std::move(property_description))}}, {std::move(name)}),
      std::move(description));
}

}  // namespace

void add_error_response(SchemaSet& set) {
  // Only "error" is required, which matches write_json for ErrorResponse: it leaves "details" out
  // when there are none.
  put_component(set, kErrorResponse, [] {
    return described(object(
                         {
                             {"details", described(nullable(string_type()), "Optional error details")},
                             {"error", described(string_type(), "Error message")},
                         },
                         {"error"}),
                     "Standard error response");
  });
}

void add_restart_answer(SchemaSet& set) {
  // The outcome's two values are written inline, so no separate enum component has to be
  // registered with this one.
  put_component(set, kRestartAnswer, [] {
    return described(
        object(
            {
                {"message", described(string_type(), "What happened, with the service's name")},
                {"outcome", described(string_enum({"restarted", "joined"}),
                                      "restarted: this request stopped and started the service; joined: a restart "
                                      "of the service was under way and this request has its outcome")},
            },
            {"outcome", "message"}),
        "The outcome of a service restart");
  });
}

void add_paginated_log_entry(SchemaSet& set) {
  // The element is registered under its own name as well, although the page below embeds a full
  // copy and does not refer to it.
  add_log_entry(set);
  put_component(set, kPaginatedLogEntry, [] { return paginated(log_entry_schema()); });
}

void add_paginated_manifest(SchemaSet& set) {
  add_manifest(set);
  put_component(set, kPaginatedManifest, [] { return paginated(manifest_schema()); });
}

void add_paginated_service_instance(SchemaSet& set) {
  add_service_instance(set);
  // The element's schema is built inside the lambda, so a page that is already in the set costs no
  // second copy.
  put_component(set, kPaginatedServiceInstance, [] { return paginated(service_instance_schema()); });
}

void add_set_manifest_request(SchemaSet& set) {
  // Unlike the pages, this schema points to Manifest by reference, so that component has to be in
  // the set for the reference to resolve.
  add_manifest(set);
  put_component(set, kSetManifestRequest, [] {
    return described(object({{"manifest", ref(kManifest, "Manifest in JSON format")}}, {"manifest"}),
                     "Request body for setting manifest from JSON");
  });
}

void add_set_manifest_from_url_request(SchemaSet& set) {
  put_component(set, kSetManifestFromUrlRequest, [] {
    // Gives an object whose one property, "url", is a required string, in line with the field of
    // SetManifestFromUrlRequest.
    return one_text_request("url", "URL to fetch manifest from", "Request body for setting manifest from URL");
  });
}

void add_set_manifest_from_file_request(SchemaSet& set) {
  put_component(set, kSetManifestFromFileRequest, [] {
    return one_text_request("path", "File path to load manifest from", "Request body for setting manifest from file");
  });
}

}  // namespace brindle::api::openapi
