/*
 * Writes the error body as JSON and builds the API's answers, pairing text that is ready to send
 * with its content type.
 */
#include "api/models.hpp"

namespace brindle::api {

void write_json(utils::JsonWriter& w, const ErrorResponse& e) {
  w.begin_object().field("error", e.error);
  if (e.details) w.field("details", *e.details);
  w.end_object();
}

Response json_text_response(unsigned status, std::string json) {
  return Response::text(status, std::move(json), std::string(kJsonContentType));
}

Response text_response(unsigned status, std::string text) {
  return Response::text(status, std::move(text), std::string(kTextContentType));
}

Response error_response(unsigned status, std::string message) {
  // Passing the status explicitly keeps it even if the JSON writer fails.
  return json_response(ErrorResponse{std::move(message), std::nullopt}, status);
}

}  // namespace brindle::api
