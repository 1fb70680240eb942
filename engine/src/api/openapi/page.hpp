#pragma once
// The API reference page: an HTML page that carries its own copy of the
// document and loads a pinned viewer script from a public CDN.
#include <string>
#include <string_view>

namespace brindle::api::openapi {

inline constexpr std::string_view kViewerScriptUrl =
    "https://cdn.jsdelivr.net/npm/@scalar/api-reference@1.82.1/dist/browser/standalone.js";
// sha384 of that exact file as published (npm tarball of the same version).
inline constexpr std::string_view kViewerScriptIntegrity =
    "sha384-3llXraiLKrfG/eL4517CCzYH4wdaQ+bXhZeTcZKnEyJUu2vwIdsFBOVMa3m5lD4h";

// The page around one JSON document text.
std::string render_reference_page(std::string_view document_json);

}  // namespace brindle::api::openapi
