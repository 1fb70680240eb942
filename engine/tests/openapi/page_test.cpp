// The reference page: its copy of the document, and the viewer script that
// only runs when it is the pinned file.
#include <gtest/gtest.h>

#include "api/openapi/api_doc.hpp"
#include "api/openapi/page.hpp"

namespace brindle::api::openapi {
namespace {

// The text between an element's start tag and its end tag.
std::string element_content(const std::string& page, std::string_view start_tag) {
  auto start = page.find(start_tag);
  if (start == std::string::npos) return {};
  start += start_tag.size();
  auto end = page.find("</script>", start);
  return page.substr(start, end - start);
}

std::string trimmed(std::string s) {
  auto first = s.find_first_not_of(" \n");
  auto last = s.find_last_not_of(" \n");
  return first == std::string::npos ? std::string{} : s.substr(first, last - first + 1);
}

TEST(ReferencePageTest, CarriesTheServedDocument) {
  std::string json = ApiDoc::openapi_json();
  std::string page = render_reference_page(json);
  EXPECT_EQ(trimmed(element_content(page, R"(<script id="api-reference" type="application/json">)")), json);
}

TEST(ReferencePageTest, HeadAndPinnedViewerScript) {
  std::string page = render_reference_page("{}");
  EXPECT_EQ(page.rfind("<!doctype html>", 0), 0u);
  for (std::string_view part : {
           std::string_view(R"(<meta charset="utf-8">)"),
           std::string_view(R"(<meta name="viewport" content="width=device-width, initial-scale=1">)"),
           std::string_view("<title>"),
       }) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
  std::string script = std::string(R"(<script src=")") + std::string(kViewerScriptUrl) + R"(" integrity=")" +
                       std::string(kViewerScriptIntegrity) + R"(" crossorigin="anonymous"></script>)";
  EXPECT_NE(page.find(script), std::string::npos);
  // One exact version: a moving tag would let the file change under its hash.
  EXPECT_NE(kViewerScriptUrl.find("@1.82.1/"), std::string_view::npos);
  EXPECT_EQ(kViewerScriptIntegrity.rfind("sha384-", 0), 0u);
  EXPECT_LT(page.find("id=\"api-reference\""), page.find(script)) << "the viewer reads the element when it loads";
}

TEST(ReferencePageTest, TextThatWouldCloseTheScriptElementStaysInside) {
  std::string page = render_reference_page(R"({"d":"a </script><!-- b"})");
  std::string content = trimmed(element_content(page, R"(<script id="api-reference" type="application/json">)"));
  EXPECT_EQ(content, R"({"d":"a \u003c/script>\u003c!-- b"})");
}

}  // namespace
}  // namespace brindle::api::openapi
