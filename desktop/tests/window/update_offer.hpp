#pragma once
// The update server as the window tests serve it: where the application asks
// for the update document and the package, the document offering a version,
// and the dialogs the application showed.
#include <string>
#include <string_view>
#include <vector>

#include "support/desktop_app.hpp"
#include "support/http_test_server.hpp"

namespace brindle::desktop::testing {

inline constexpr std::string_view kDocumentTarget = "/brindleapp/desktop/linux_x86_64/latest.json";
inline constexpr std::string_view kPackageTarget = "/app-1.0.2.tar.gz";

inline std::string update_document(std::string_view version, const ::brindle::testing::HttpTestServer& server,
                                   const std::string& signature_base64 = "c2lnbmF0dXJl") {
  return Json{{"version", version},
              {"notes", "notes"},
              {"pub_date", "2026-12-01T00:00:00Z"},
              {"platforms",
               {{"linux-x86_64", {{"url", server.url(kPackageTarget)}, {"signature", signature_base64}}}}}}
      .dump();
}

inline std::vector<std::string> dialog_titles(const DesktopApp& app) {
  std::vector<std::string> titles;
  for (const auto& dialog : app.records("dialogs")) titles.push_back(dialog.value("title", ""));
  return titles;
}

inline bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

}  // namespace brindle::desktop::testing
