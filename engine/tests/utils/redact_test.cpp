#include "utils/net/redact.hpp"

#include <gtest/gtest.h>

namespace brindle::utils {
namespace {

TEST(RedactUrl, DropsUserInfoQueryAndFragment) {
  struct Case {
    std::string_view url;
    std::string_view shown;
  };
  const Case cases[] = {
      {"https://host/a/b.tar.gz", "https://host/a/b.tar.gz"},
      {"https://user:secret@host:8443/a?token=x#frag", "https://host:8443/a"},
      {"http://user@host", "http://host"},
      {"http://a@b@host/p", "http://host/p"},
      {"http://host/p@q?x=1", "http://host/p@q"},  // '@' in the path is not user info
      {"http://host/?", "http://host/"},
      {"/srv/manifest.json", "/srv/manifest.json"},
      {"relative?x", "relative"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace brindle::utils
