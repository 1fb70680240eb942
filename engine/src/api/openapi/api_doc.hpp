#pragma once
// The API's OpenAPI 3.1 document, built from the operation and component
// builders. It is fixed content: nothing in it depends on configuration,
// state or the request.
#include <string>

#include "api/openapi/document.hpp"

namespace brindle::api::openapi {

class ApiDoc {
 public:
  static Document openapi();
  // The document as the compact JSON text that is served.
  static std::string openapi_json();
};

}  // namespace brindle::api::openapi
