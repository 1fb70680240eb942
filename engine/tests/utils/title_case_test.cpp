// Title Case of service keys, for labels.
#include "utils/text/title_case.hpp"

#include <gtest/gtest.h>

namespace brindle::utils {
namespace {

// Words split at a lower-to-upper change, before the last capital of a run that leads into lower
// case (XMLHttp gives Xml Http), and between letters and digits. Runs of underscores, hyphens and
// spaces collapse into one gap and vanish at the ends, while a dot stays and splits nothing.
TEST(TitleCaseTest, Keys) {
  struct Case {
    std::string key;
    std::string expected;
  };
  const Case cases[] = {
      {"api_gateway", "Api Gateway"},
      {"myService", "My Service"},
      {"HTTPServer", "Http Server"},
      {"XMLHttpRequest", "Xml Http Request"},
      {"service2", "Service 2"},
      {"3d-viewer", "3 D Viewer"},
      {"2FA", "2 Fa"},
      {"a__b", "A B"},
      {"a.b", "A.b"},
      {"", ""},
      {"web-ui", "Web Ui"},
      {"--_ ", ""},
      {" lead and trail ", "Lead And Trail"},
      {"ABc", "A Bc"},
      {"v1.2.3", "V 1.2.3"},
      // Unicode case: boundaries, full mappings and grapheme clusters.
      {"größeÄrger", "Größe Ärger"},
      {"ßeta", "SSeta"},
      {"e\xCC\x81""cole_ÉTÉ", "E\xCC\x81""cole Été"},
      {"日本_x", "日本 X"},
      {"ΣΑΣ", "Σας"},
  };
  for (const auto& c : cases) EXPECT_EQ(title_case(c.key), c.expected) << c.key;
}

}  // namespace
}  // namespace brindle::utils
