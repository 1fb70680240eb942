// The documented operations of the probes and the manifest routes.
#include "api/openapi/long_descriptions.hpp"
#include "api/openapi/operations.hpp"

namespace brindle::api::openapi {

using namespace component;

namespace {

// Shared by the 503 answers of the four operations that store a manifest: set, set from file, set
// from URL and refresh. readyz_operation words its own 503 text.
constexpr std::string_view kDataDirUnwritable =
    "The data directory takes no write (a full disk): nothing is changed; the error is the system's text";

}  // namespace

// Neither answer names a component schema, so the second part of the result, the list of functions
// that register components, stays empty.
DocumentedOperation livez_operation() {
  Operation op;
  op.operation_id = "livez";
  op.summary = "Liveness probe endpoint";
  // The explicit std::string is needed because a string_view does not convert to a string
  // implicitly.
  op.description = std::string(kLivezDescription);
  op.responses = {empty_response("200", "Application is alive and reconciliation loop is healthy"),
                  empty_response("503", "Application is not alive or reconciliation loop is hung")};
  return {std::move(op), {}};
}

// Follows livez_operation in shape: two answers told apart by status alone and no components to
// register. The statuses are spelled out again in the description, so a change to one belongs in
// both places.
DocumentedOperation readyz_operation() {
  Operation op;
  op.operation_id = "readyz";
  op.summary = "Readiness probe endpoint";
  op.description =
      "Indicates whether the application is ready to serve traffic.\nThis endpoint should verify that all "
      "dependencies are available and\nthe application can handle requests successfully.\n\nReturns:\n- 200 OK: "
      "Application is ready to serve traffic\n- 503 Service Unavailable: Application is not ready";
  op.responses = {empty_response("200", "Application is ready to serve traffic"),
                  empty_response("503", "Application is not ready, or its data directory takes no write (a full "
                                        "disk; the body is the system's text)")};
  return {std::move(op), {}};
}

// An engine without a manifest answers 404, which keeps that state distinct from the 500 of an
// internal failure.
DocumentedOperation get_manifest_operation() {
  Operation op;
  op.operation_id = "get_manifest";
  op.summary = "Get the resolved manifest for current platform";
  op.responses = {json_response("200", "Current resolved manifest", kManifest),
                  json_response("404", "No manifest available", kErrorResponse),
                  json_response("500", kInternalServerError, kErrorResponse)};
  // Each schema named in the answers above has its add function here; without it the reference
  // would resolve only if another operation happened to register that component.
  return {std::move(op), {add_manifest, add_error_response}};
}

// The request body and the 200 answer use the same Manifest component, so a client sends and
// receives one shape.
DocumentedOperation set_manifest_operation() {
  Operation op;
  op.operation_id = "set_manifest";
  op.summary = "Set manifest from JSON payload";
  op.request_body = json_body(kManifest);
  op.responses = {json_response("200", "Manifest updated successfully", kManifest),
                  json_response("400", "Invalid manifest format or validation failed", kErrorResponse),
                  json_response("503", kDataDirUnwritable, kErrorResponse)};
  // The list follows the uses in the operation: add_manifest stands once for the body and once for
  // the 200 answer, then comes the error shape.
  return {std::move(op), {add_manifest, add_manifest, add_error_response}};
}

// The 200 answer names only the paginated wrapper, yet add_manifest is listed as well, ahead of
// add_paginated_manifest.
DocumentedOperation list_manifests_operation() {
  Operation op;
  op.operation_id = "list_manifests";
  op.summary = "List all manifests in history";
  op.responses = {json_response("200", "List of manifests", kPaginatedManifest),
                  json_response("500", kInternalServerError, kErrorResponse)};
  return {std::move(op), {add_manifest, add_paginated_manifest, add_error_response}};
}

// The body has its own request component, while the answer is the loaded Manifest; that is why
// three add functions are listed: request, result and error.
DocumentedOperation set_manifest_from_file_operation() {
  Operation op;
  op.operation_id = "set_manifest_from_file";
  op.summary = "Load manifest from a file path";
  op.request_body = json_body(kSetManifestFromFileRequest);
  op.responses = {json_response("200", "Manifest loaded successfully from file", kManifest),
                  json_response("400", "File not found or invalid manifest", kErrorResponse),
                  json_response("503", kDataDirUnwritable, kErrorResponse)};
  return {std::move(op), {add_set_manifest_from_file_request, add_manifest, add_error_response}};
}

// Parallels set_manifest_from_file_operation with a different request component. A failed fetch is
// documented as 400, the same status as an invalid manifest, so only the error body can tell the
// two apart.
DocumentedOperation set_manifest_from_url_operation() {
  Operation op;
  op.operation_id = "set_manifest_from_url";
  op.summary = "Load manifest from a URL";
  op.request_body = json_body(kSetManifestFromUrlRequest);
  op.responses = {json_response("200", "Manifest loaded successfully from URL", kManifest),
                  json_response("400", "Failed to fetch URL or invalid manifest", kErrorResponse),
                  json_response("503", kDataDirUnwritable, kErrorResponse)};
  return {std::move(op), {add_set_manifest_from_url_request, add_manifest, add_error_response}};
}

// Takes no request body, since the source is the one the manifest came from. A failed reload is
// therefore documented as 500 here, where the file and URL operations use 400.
DocumentedOperation refresh_manifest_operation() {
  Operation op;
  op.operation_id = "refresh_manifest";
  op.summary = "Refresh manifest from its original source (file or URL)";
  op.responses = {json_response("200", "Manifest refreshed successfully", kManifest),
                  json_response("500", "Failed to refresh manifest or no source configured", kErrorResponse),
                  json_response("503", kDataDirUnwritable, kErrorResponse)};
  return {std::move(op), {add_manifest, add_error_response}};
}

}  // namespace brindle::api::openapi
