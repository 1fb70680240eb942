#include "api/openapi/page.hpp"

#include <fmt/format.h>

namespace brindle::api::openapi {
namespace {

// The template holds its placeholder once; fmt's {{ }} are literal braces.
constexpr std::string_view kPageTemplate = R"(<!doctype html>
<html lang="en">
  <head>
    <title>Brindle API reference (Scalar)</title>
    <meta charset="utf-8">
    <meta name="viewport" content="width=device-width, initial-scale=1">
  </head>
  <body>
    <script id="api-reference" type="application/json">
{document}
    </script>
    <script src="{script}" integrity="{integrity}" crossorigin="anonymous"></script>
  </body>
</html>
)";

// A "<" inside a string could end the script element early ("</script>")
// or open an HTML comment there; "\u003c" is the same JSON value. JSON
// holds "<" only inside strings, so every one may be replaced.
std::string script_safe(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string render_reference_page(std::string_view document_json) {
  return fmt::format(kPageTemplate, fmt::arg("document", script_safe(document_json)),
                     fmt::arg("script", kViewerScriptUrl), fmt::arg("integrity", kViewerScriptIntegrity));
}

}  // namespace brindle::api::openapi
