#pragma once
#include <string>

namespace brindle::reconciler {

// A page above the size from which the server compresses.
inline std::string big_html() {
  std::string html = "<html><body>";
  while (html.size() < 2048) html += "<p>static services are served by the engine</p>";
  return html + "</body></html>";
}

}  // namespace brindle::reconciler
